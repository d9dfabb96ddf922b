/*
 * Checks conversion of float samples to 16-bit, the exact bytes of an encoded piece, and decoding
 * of hand-built WAV files. The helpers write little-endian fields and put an odd-sized chunk
 * before "fmt ", so the decoder must walk chunks rather than assume a 44-byte header. The tests
 * cover clamping and truncation, a round trip at 16 kHz mono, 16-bit PCM and 32-bit float in plain
 * and extensible form, and refusals whose messages must contain a given phrase.
 */
#include "meeting/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace meeting;

namespace {

std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Low byte first: 16000 (0x3E80) is written as 0x80, 0x3E.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v));
  put_u16(out, static_cast<uint16_t>(v >> 16));
}

// A WAV file with the given format chunk body and data bytes.
std::vector<uint8_t> wav_file(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                              const std::vector<uint8_t>& data, bool extensible = false) {
  // The body holds format tag, channels, rate, byte rate, block align and bits; for 44100 Hz
  // stereo 16-bit that gives a byte rate of 176400 and a block align of 4.
  std::vector<uint8_t> fmt;
  put_u16(fmt, extensible ? 0xFFFE : format);
  put_u16(fmt, channels);
  put_u32(fmt, rate);
  put_u32(fmt, rate * channels * bits / 8);
  put_u16(fmt, static_cast<uint16_t>(channels * bits / 8));
  put_u16(fmt, bits);
  // The extension adds a size of 22, valid bits and a zero channel mask, then a 16-byte sub-format
  // that starts with the real format tag followed by 14 zeros.
  if (extensible) {
    put_u16(fmt, 22);
    put_u16(fmt, bits);
    put_u32(fmt, 0);
    put_u16(fmt, format);  // the sub-format GUID begins with the format tag
    for (int i = 0; i < 14; ++i) fmt.push_back(0);
  }
  std::vector<uint8_t> out = bytes("RIFF");
  put_u32(out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + 8 + data.size()));
  auto wave = bytes("WAVE");
  out.insert(out.end(), wave.begin(), wave.end());
  // One data byte plus a pad byte keeps the next chunk at an even offset, and the reader has to
  // skip both to find "fmt ".
  auto list = bytes("LIST");  // an unrelated chunk to skip, of odd size
  out.insert(out.end(), list.begin(), list.end());
  put_u32(out, 1);
  out.push_back('x');
  out.push_back(0);  // pad byte
  auto f = bytes("fmt ");
  out.insert(out.end(), f.begin(), f.end());
  put_u32(out, static_cast<uint32_t>(fmt.size()));
  out.insert(out.end(), fmt.begin(), fmt.end());
  auto d = bytes("data");
  out.insert(out.end(), d.begin(), d.end());
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Copies each float's bit pattern unchanged into four little-endian bytes.
std::vector<uint8_t> floats(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    uint32_t word;
    std::memcpy(&word, &v, 4);
    put_u32(out, word);
  }
  return out;
}

}  // namespace

TEST(Wav, samples_are_held_scaled_by_32767_and_truncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  };
  // Values are clamped to plus or minus 32767 and truncated toward zero, with NaN giving 0. For
  // example, 0.5 times 32767 is 16383.5, which becomes 16383, and 0.1 gives 3276.7, which becomes
  // 3276.
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {2.0f, 32767},
      {-3.0f, -32767}, {nan, 0},        {inf, 32767},  {-inf, -32767},  {1e-5f, 0},
      {-1e-5f, 0},     {0.0f, 0},       {0.1f, 3276},
  };
  for (const auto& c : cases) EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
}

TEST(Wav, a_piece_is_16_khz_mono_16_bit_pcm) {
  const auto wav = encode_wav(std::vector<float>{1.0f, -1.0f, 0.5f});
  // The RIFF size is 42, that is 36 plus 6 data bytes. The rate is 0x3E80 (16000), the byte rate
  // 0x7D00 (32000) and the block align 2. The samples are 0x7FFF, 0x8001 (-32767) and 0x3FFF.
  const uint8_t expected[] = {
      'R', 'I', 'F', 'F', 42,  0,   0, 0,    'W',  'A', 'V',  'E',  'f',  'm',  't',  ' ',  16,
      0,   0,   0,   1,   0,   1,   0, 0x80, 0x3E, 0,   0,    0x00, 0x7D, 0,    0,    2,    0,
      16,  0,   'd', 'a', 't', 'a', 6, 0,    0,    0,   0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F,
  };
  ASSERT_EQ(wav.size(), sizeof(expected));
  EXPECT_EQ(0, std::memcmp(wav.data(), expected, sizeof(expected)));
  // Even with no samples, the full 44-byte header is written.
  EXPECT_EQ(encode_wav({}).size(), 44u);

  auto back = decode_wav(wav);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->rate, 16000u);
  EXPECT_EQ(back->channels, 1u);
  // Decoding divides by 32767, so 0.5 comes back as 16383/32767 rather than 0.5.
  EXPECT_EQ(back->samples, (std::vector<float>{1.0f, -1.0f, 16383.0f / 32767.0f}));
}

TEST(Wav, reads_16_bit_pcm_and_32_bit_float_of_any_layout) {
  std::vector<uint8_t> pcm;
  // Five samples in stereo make two whole frames plus one lone sample. The lone sample is dropped,
  // and -32768 decodes to just below -1.
  for (int16_t v : {32767, -32768, 0, 16384, 1}) put_u16(pcm, static_cast<uint16_t>(v));
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t rate;
    uint16_t channels;
    std::vector<float> samples;
  };
  const std::vector<Case> cases = {
      {"stereo 16-bit drops a partial last frame",
       wav_file(1, 2, 44100, 16, pcm),
       44100,
       2,
       {1.0f, -32768.0f / 32767.0f, 0.0f, 16384.0f / 32767.0f}},
      {"mono float as it stands",
       wav_file(3, 1, 48000, 32, floats({0.25f, -2.0f})),
       48000,
       1,
       {0.25f, -2.0f}},
      {"extensible float", wav_file(3, 1, 22050, 32, floats({0.5f}), true), 22050, 1, {0.5f}},
  };
  for (const auto& c : cases) {
    auto got = decode_wav(c.file);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->rate, c.rate) << c.name;
    EXPECT_EQ(got->channels, c.channels) << c.name;
    EXPECT_EQ(got->samples, c.samples) << c.name;
  }
}

TEST(Wav, refuses_what_it_cannot_read_with_a_reason) {
  std::vector<uint8_t> two(4, 0);
  auto truncated = wav_file(1, 1, 16000, 16, two);
  // 12 bytes of RIFF header, 10 of LIST and 8 of fmt header add up to 30, so the cut leaves no
  // format body.
  truncated.resize(30);  // cut inside the format chunk
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"not RIFF", bytes("hello, this is text"), "not a WAV file"},
      {"empty", {}, "not a WAV file"},
      {"8-bit PCM", wav_file(1, 1, 8000, 8, two), "only 16-bit PCM and 32-bit float"},
      {"64-bit float", wav_file(3, 1, 8000, 64, std::vector<uint8_t>(8, 0)), "64 bits"},
      {"no channels", wav_file(1, 0, 8000, 16, two), "no channels"},
      {"rate 0", wav_file(1, 1, 0, 16, two), "sample rate of 0"},
      {"truncated format", truncated, "truncated"},
  };
  for (const auto& c : cases) {
    auto got = decode_wav(c.file);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message.find(c.says), std::string::npos)
        << c.name << ": " << got.error().message;
  }
}
