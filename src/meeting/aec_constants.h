#pragma once
// The echo canceller's constants, shared by its plain and fast forms. All
// single precision except the alignment's energy floor.

#include <cstdint>

namespace meeting {

inline constexpr double ENERGY_FLOOR = 1e-9;
inline constexpr float FAST_SMOOTHING = 0.01f;
inline constexpr float SLOW_SMOOTHING = 0.0001f;
inline constexpr float ENERGY_THRESHOLD = 0.002048f;
inline constexpr float STEP = 0.15f;
inline constexpr float REGULARISATION = 0.001f;
inline constexpr float DOUBLE_TALK_RATIO = 4.0f;
inline constexpr float DOUBLE_TALK_FACTOR = 3.0f;
inline constexpr float DOUBLE_TALK_FLOOR = 1e-7f;
inline constexpr uint64_t HOLD = 5333;

// "The larger of v and 0": a value that is not a number gives 0.
inline float at_least_zero(float v) {
  return v > 0.0f ? v : 0.0f;
}

}  // namespace meeting
