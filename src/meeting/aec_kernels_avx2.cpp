// The kernels for AVX2 processors; this file alone is compiled with -mavx2
// and is only called after `best_simd` saw AVX2 on this processor.
#include "meeting/aec_kernels.h"

#define KERNEL_SET AVX2
#define VEC_BYTES 32
#include "meeting/aec_kernels.inc"
