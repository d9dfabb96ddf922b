#pragma once
// Inner loops of the fast echo canceller (see aec.h), built once per
// instruction set. The AVX2 build is compiled with -mavx2 and is called only
// after a processor check; its files include no standard headers, so no
// inline function compiled for AVX2 can leak into the rest of the program.
//
// Every sum here is one serial chain in a fixed order; vectors only carry
// independent products or independent chains (one per lane).

namespace meeting::kernels {

inline constexpr int TAPS = 2048;
inline constexpr int LANES = 32;

struct Set {
  // y = sum over k of w[k] * r[k], k = 0, 1, ... in order, starting from 0.
  float (*dot)(const float* w, const float* r);
  // First w[k] = w[k] + r[k + 1] * g for every k (the previous sample's
  // update, whose taps are r + 1), then the dot product with the new w.
  float (*dot_update)(float* w, const float* r, float g);
  // w[k] = w[k] + r[k] * g for every k.
  void (*update)(float* w, const float* r, float g);
  // out[l] = sum over k of w[k] * r[k + l] for l = 0 .. LANES - 1, each lane
  // its own serial chain in k order: LANES dot products that share w.
  void (*lanes)(const float* w, const float* r, float* out);
  // For the `lag_group` lags L0, L0 + 1, ...: c[l] = sum over j < w - L of
  // mic[L + j] * seg[j] and e[l] = sum of mic[L + j]^2, serial in j.
  void (*correlate)(const double* mic, const double* seg, long w, long lag0, double* c, double* e);
  int lag_group;
};

extern const Set PORTABLE;
extern const Set AVX2;

}  // namespace meeting::kernels
