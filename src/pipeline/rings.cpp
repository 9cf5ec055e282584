#include "pipeline/rings.h"

// Both rings wake the one thread that reads them.
RingWakeup ring_wakeup;
TimedRing ring_buf_raw{&ring_wakeup};
TimedRing ring_buf_ref{&ring_wakeup};
