#pragma once
// WAV files: the pieces the recorder uploads, and the recordings the
// developer tools read back.
//
// Format: RIFF WAVE (Microsoft/IBM "Multimedia Programming Interface and Data
// Specifications 1.0", 1991, with the WAVE_FORMAT_EXTENSIBLE addition): a
// "RIFF" chunk of form type "WAVE" holding a "fmt " chunk and a "data" chunk,
// all numbers little-endian, chunks padded to an even size.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace meeting {

// A piece: 16 kHz, one channel, 16-bit PCM. Each sample is held between -1
// and 1, scaled by 32767, held between -32768 and 32767 and truncated toward
// zero; a value that is not a number becomes 0.
std::vector<uint8_t> encode_wav(std::span<const float> samples);
int16_t wav_sample(float v);

// Decoded audio: interleaved frames as floats, 16-bit PCM divided by 32767
// (as the microphone's 16-bit samples are), 32-bit float as it stands.
struct WavAudio {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;
};

// Reads 16-bit PCM or 32-bit float WAV data; anything else is an error that
// says what was found.
platform::Result<WavAudio> decode_wav(std::span<const uint8_t> bytes);

}  // namespace meeting
