/*
 * Writes float samples as a mono, 16 kHz, 16-bit PCM WAV and reads WAV bytes back into float
 * samples. encode_wav builds the 44-byte RIFF header with the little-endian put_ helpers and fills
 * the sample bytes through wav_sample. decode_wav walks the chunks with the get_ helpers, takes
 * the format from "fmt " and converts the first "data" chunk after it. It reads only 16-bit PCM
 * and 32-bit float samples, either plain or behind WAVE_FORMAT_EXTENSIBLE.
 */
#include "meeting/wav.h"

#include <cmath>
#include <cstring>

namespace meeting {

namespace {

constexpr uint32_t PIECE_RATE = 16000;
constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v));
  put_u16(out, static_cast<uint16_t>(v >> 16));
}

// The caller makes sure bytes at and at + 1 exist, since the span's operator[] does no bounds
// check.
uint16_t get_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return get_u16(b, at) | (static_cast<uint32_t>(get_u16(b, at + 2)) << 16);
}
// The caller makes sure four bytes exist from at, as decode_wav's checks on the chunk header do.
bool tag_is(std::span<const uint8_t> b, size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

// The result lies in -32767..32767, because the value is clamped to [-1, 1] before scaling. For
// example, 0.5 scales to 16383.5 and truncates to 16383.
int16_t wav_sample(float v) {
  if (std::isnan(v)) return 0;
  v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  float scaled = v * 32767.0f;
  scaled = scaled < -32768.0f ? -32768.0f : (scaled > 32767.0f ? 32767.0f : scaled);
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

std::vector<uint8_t> encode_wav(std::span<const float> samples) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + data_bytes);
  // RIFF header: form type WAVE; the size counts everything after itself.
  put_tag(out, "RIFF");
  // This counts the 4-byte "WAVE" tag, the 24-byte fmt chunk and the 8-byte data header before the
  // samples. One second of samples is 32000 data bytes, so the size is 32036.
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  // "fmt " chunk, WAVE_FORMAT_PCM: channels, sample rate, byte rate, block
  // alignment, bits per sample.
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, FORMAT_PCM);
  put_u16(out, 1);
  put_u32(out, PIECE_RATE);
  // The byte rate is 16000 frames of 2 bytes each, 32000, and a block is one 2-byte mono frame.
  put_u32(out, PIECE_RATE * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  // "data" chunk: signed 16-bit little-endian samples.
  put_tag(out, "data");
  put_u32(out, data_bytes);
  // The header fills exactly 44 bytes, so the samples start at offset 44.
  out.resize(44 + data_bytes);
  uint8_t* data = out.data() + 44;
  for (float s : samples) {
    // The cast keeps the two's-complement bits, written low byte first.
    const auto v = static_cast<uint16_t>(wav_sample(s));
    *data++ = static_cast<uint8_t>(v);
    *data++ = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

platform::Result<WavAudio> decode_wav(std::span<const uint8_t> b) {
  if (b.size() < 12 || !tag_is(b, 0, "RIFF") || !tag_is(b, 8, "WAVE")) {
    return platform::error("not a WAV file (no RIFF/WAVE header)");
  }
  bool have_format = false;
  uint16_t format = 0, bits = 0;
  WavAudio audio;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = get_u32(b, at + 4);
    const size_t body = at + 8;
    const size_t available = b.size() - body;
    if (tag_is(b, at, "fmt ")) {
      // The fmt body is read only when it lies entirely within the buffer.
      if (size < 16 || size > available) return platform::error("WAV format chunk is truncated");
      format = get_u16(b, body);
      audio.channels = get_u16(b, body + 2);
      audio.rate = get_u32(b, body + 4);
      bits = get_u16(b, body + 14);
      // WAVE_FORMAT_EXTENSIBLE: the real format is the first two bytes of
      // the sub-format GUID.
      if (format == FORMAT_EXTENSIBLE) {
        if (size < 40) return platform::error("WAV extensible format chunk is truncated");
        // The sub-format GUID starts at offset 24, after the 16 base bytes, cbSize, the valid bits
        // and the 4-byte channel mask.
        format = get_u16(b, body + 24);
      }
      have_format = true;
    } else if (tag_is(b, at, "data")) {
      if (!have_format) return platform::error("WAV data comes before its format");
      if (audio.channels == 0) return platform::error("WAV file has no channels");
      if (audio.rate == 0) return platform::error("WAV file has a sample rate of 0");
      // A streamed file may leave the size unset or too large: read what is there.
      const size_t length = std::min<size_t>(size, available);
      if (format == FORMAT_PCM && bits == 16) {
        audio.samples.resize(length / 2);
        for (size_t i = 0; i < audio.samples.size(); ++i) {
          audio.samples[i] =
              static_cast<float>(static_cast<int16_t>(get_u16(b, body + 2 * i))) / 32767.0f;
        }
      } else if (format == FORMAT_FLOAT && bits == 32) {
        audio.samples.resize(length / 4);
        for (size_t i = 0; i < audio.samples.size(); ++i) {
          uint32_t word = get_u32(b, body + 4 * i);
          std::memcpy(&audio.samples[i], &word, 4);
        }
      } else {
        return platform::error("unsupported WAV sample format (format " + std::to_string(format) +
                               ", " + std::to_string(bits) +
                               " bits): only 16-bit PCM and 32-bit float are read");
      }
      // Drop a last frame that is not whole.
      audio.samples.resize(audio.samples.size() / audio.channels * audio.channels);
      return audio;
    }
    // Chunk bodies are padded to an even length, so a 3-byte chunk moves the next header to body +
    // 4. Unknown chunks are skipped this way.
    at = body + static_cast<size_t>(size) + (size & 1);
  }
  return platform::error(have_format ? "WAV file has no data chunk"
                                     : "WAV file has no format chunk");
}

}  // namespace meeting
