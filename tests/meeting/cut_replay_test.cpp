// tools/cut-replay, run for real on WAV files of two different layouts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "meeting/wav.h"
#include "platform/json.h"
#include "scene.h"

namespace fs = std::filesystem;
using namespace meeting;

namespace {

// Appends the low `bytes` bytes of v, least significant first. For example, put(s, 0x0102, 2)
// appends 0x02 and then 0x01.
void put(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// 32-bit float, interleaved channels.
void write_float_wav(const fs::path& path, uint32_t rate, uint16_t channels,
                     const std::vector<float>& interleaved) {
  const uint32_t data = static_cast<uint32_t>(interleaved.size() * 4);
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: the remaining 36 header bytes plus the
  // sample data.
  put(out, 36 + data, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  // A fmt chunk of 16 bytes, with format code 3 for IEEE float samples.
  put(out, 3, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  // Byte rate and block alignment both follow from four bytes per sample per channel.
  put(out, rate * channels * 4, 4);
  put(out, channels * 4, 2);
  put(out, 32, 2);
  out += "data";
  put(out, data, 4);
  out.append(reinterpret_cast<const char*>(interleaved.data()), data);
  std::ofstream(path, std::ios::binary) << out;
}

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& command) {
  Outcome r{};
  // stderr is merged into the output so that error messages can be searched. status is pclose's
  // raw wait status, so the tests only check whether it is zero.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, got);
  r.status = pclose(pipe);
  return r;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cut-replay-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the pattern must be a writable buffer.
    // The directory and its contents are removed at scope end.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(CutReplay, writes_each_piece_in_sending_order_with_one_json_line) {
  TempDir dir;
  // 20 s of speech-like sound: the microphone as 16 kHz mono 16-bit, the
  // computer's sound as 48 kHz stereo float (each sample repeated three
  // times so that the track gives it back at 16 kHz).
  const size_t n = 20 * scene::RATE;
  const auto speech = scene::speech_like(n, 9);
  const auto wav = encode_wav(speech);
  std::ofstream(dir.path / "mic.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  std::vector<float> stereo;
  // Six copies per mono sample, two channels times three, turn 16 kHz mono into 48 kHz stereo.
  for (float v : speech) stereo.insert(stereo.end(), 6, v);
  write_float_wav(dir.path / "ref.wav", 48000, 2, stereo);

  const fs::path out = dir.path / "pieces";
  // CUT_REPLAY is a macro holding the tool's path.
  Outcome r = run(std::string(CUT_REPLAY) + " " + (dir.path / "mic.wav").string() + " " +
                  (dir.path / "ref.wav").string() + " " + out.string());
  ASSERT_EQ(r.status, 0) << r.out;

  struct Expected {
    const char* file;
    uint64_t start_ms, end_ms;
  };
  // With 15 s pieces, 20 s gives one full piece and a 5 s tail. Each is written for the microphone
  // and then the reference, numbered in sending order.
  const Expected expected[] = {{"0001-you.wav", 0, 15000},
                               {"0002-others.wav", 0, 15000},
                               {"0003-you.wav", 15000, 20000},
                               {"0004-others.wav", 15000, 20000}};
  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, std::size(expected)) << line;
    auto j = platform::Json::parse(line);
    const fs::path file = out / expected[i].file;
    EXPECT_EQ(j["file"], file.string());
    EXPECT_EQ(j["label"], i % 2 == 0 ? "you" : "others");
    EXPECT_EQ(j["start_ms"], expected[i].start_ms);
    EXPECT_EQ(j["end_ms"], expected[i].end_ms);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(j["bytes"], fs::file_size(file));
    // A 44-byte header plus 16 samples per millisecond at two bytes each, so the 5000 ms tail
    // comes to 44 + 160000 bytes.
    EXPECT_EQ(fs::file_size(file), 44 + 2 * (expected[i].end_ms - expected[i].start_ms) * 16);
    // The same sound on both sides lines up at once: the delay is known from
    // the first piece on.
    EXPECT_TRUE(j.contains("echo_delay_ms")) << line;
    ++i;
  }
  // Exactly four lines, so no extra pieces were reported.
  EXPECT_EQ(i, std::size(expected));
}

TEST(CutReplay, says_which_input_it_cannot_read) {
  TempDir dir;
  std::ofstream(dir.path / "text.wav") << "not a wav";
  Outcome r = run(std::string(CUT_REPLAY) + " " + (dir.path / "text.wav").string() + " " +
                  (dir.path / "missing.wav").string() + " " + (dir.path / "out").string());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("text.wav: not a WAV file"), std::string::npos) << r.out;
  // The tool names the first bad input and stops before it creates the output directory.
  EXPECT_FALSE(fs::exists(dir.path / "out"));

  // A single argument gets the usage line and a nonzero status.
  r = run(std::string(CUT_REPLAY) + " only-one.wav");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("usage: cut-replay MIC.wav REF.wav OUTDIR"), std::string::npos) << r.out;
}
