// cut-replay MIC.wav REF.wav OUTDIR
//
// Replays two recordings through the recorder's cut, offline: the way to
// debug the echo canceller on real sound. MIC.wav plays the microphone,
// REF.wav the computer's sound. Both are fed to their tracks as capture
// would feed them (10-ms blocks of rate / 100 frames, mixed to mono, appended
// at their own rate), cut every 1,500 blocks (15 s) and once more at the end.
// Each piece is written as OUTDIR/NNNN-LABEL.wav in the order the cut sent
// it, and described by one JSON line on standard output.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "meeting/cut.h"
#include "meeting/track.h"
#include "meeting/wav.h"
#include "platform/json.h"

namespace fs = std::filesystem;
using namespace meeting;

namespace {

constexpr size_t BLOCKS_PER_CUT = 1500;

platform::Result<WavAudio> read_wav_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::error("cannot open it");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return platform::error("cannot read it");
  return decode_wav(bytes);
}

// One input as capture delivers it: blocks of 10 ms of interleaved frames.
struct Source {
  WavAudio audio;
  size_t frames_per_block;
  size_t at = 0;  // next sample

  explicit Source(WavAudio a)
      : audio(std::move(a)), frames_per_block(std::max<size_t>(1, audio.rate / 100)) {}
  bool done() const { return at >= audio.samples.size(); }
  void feed_block(Track& track) {
    if (done()) return;
    const size_t count = std::min(frames_per_block * audio.channels, audio.samples.size() - at);
    std::span<const float> block(audio.samples.data() + at, count);
    track.push_at(mono(block, audio.channels), audio.rate);
    at += count;
  }
};

struct Writer {
  fs::path dir;
  size_t number = 0;

  bool write(const Piece& piece, const Aec& aec) {
    char name[64];
    std::snprintf(name, sizeof name, "%04zu-%s.wav", ++number, piece.label.c_str());
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(piece.wav.data()),
              static_cast<std::streamsize>(piece.wav.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cut-replay: cannot write %s\n", path.c_str());
      return false;
    }
    platform::Json line = {{"file", path.string()},
                           {"label", piece.label},
                           {"start_ms", piece.start_ms},
                           {"end_ms", piece.end_ms},
                           {"bytes", piece.wav.size()}};
    // The delay between the microphone and the computer's sound, once the
    // alignment has found it: echo_delay counts from 1600 samples (100 ms)
    // after the offset-aligned reference.
    if (aec.echo_delay) {
      line["echo_delay"] = *aec.echo_delay;
      line["echo_delay_ms"] = (static_cast<double>(*aec.echo_delay) - 1600.0) / 16.0;
    }
    std::printf("%s\n", platform::write_json(line).c_str());
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cut-replay MIC.wav REF.wav OUTDIR\n");
    return 2;
  }
  const fs::path inputs[2] = {argv[1], argv[2]};
  std::optional<Source> sources[2];
  for (int i = 0; i < 2; ++i) {
    auto audio = read_wav_file(inputs[i]);
    if (!audio) {
      std::fprintf(stderr, "cut-replay: %s: %s\n", inputs[i].c_str(),
                   audio.error().message.c_str());
      return 1;
    }
    sources[i].emplace(std::move(*audio));
  }
  Writer writer{argv[3]};
  std::error_code ec;
  fs::create_directories(writer.dir, ec);
  if (ec || !fs::is_directory(writer.dir)) {
    std::fprintf(stderr, "cut-replay: cannot create %s: %s\n", writer.dir.c_str(),
                 ec ? ec.message().c_str() : "not a directory");
    return 1;
  }

  // The replay runs far faster than the sound was made: the tracks keep
  // time with the files, 10 ms a block.
  platform::FakeClock time;
  auto you = Track::create("you", time.clock());
  auto others = Track::create("others", time.clock());
  Aec aec;
  auto [sender, receiver] = platform::channel<std::optional<Piece>>();
  auto cut_and_write = [&]() {
    cut(*you, *others, aec, sender);
    for (auto got = receiver.try_recv(); got.ok(); got = receiver.try_recv()) {
      if (*got.value && !writer.write(**got.value, aec)) return false;
    }
    return true;
  };

  size_t blocks = 0;
  while (!sources[0]->done() || !sources[1]->done()) {
    time.advance(std::chrono::milliseconds(10));
    sources[0]->feed_block(*you);
    sources[1]->feed_block(*others);
    if (++blocks % BLOCKS_PER_CUT == 0 && !cut_and_write()) return 1;
  }
  return cut_and_write() ? 0 : 1;
}
