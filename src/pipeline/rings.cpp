#include "pipeline/rings.h"

TimedRing ring_buf_raw;
TimedRing ring_buf_ref;
