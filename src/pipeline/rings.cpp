#include "pipeline/rings.h"

SampleRing ring_buf_raw;
SampleRing ring_buf_ref;
