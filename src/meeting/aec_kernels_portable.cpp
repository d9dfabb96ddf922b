// The kernels at the x86-64 baseline (SSE2); also the build for any other
// processor the compiler targets.
#include "meeting/aec_kernels.h"

#define KERNEL_SET PORTABLE
#define VEC_BYTES 16
#include "meeting/aec_kernels.inc"
