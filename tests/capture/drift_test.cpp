// A microphone whose clock is off from the system's. A sound card makes its
// "48,000 Hz" with a crystal of its own, and its sample count runs ahead of
// the wall clock or falls behind it; the computer's sound here comes from a
// null sink on the system clock. A recording must still keep each moment of
// the microphone at its place on the wall clock, in step with the
// computer's sound: no sound dropped at the end, no silence put in.
//
// Every device of the test server runs on the system clock, so the drifting
// microphones are pipe sources: they have no clock of their own and hand on
// what is written into their FIFO at the rate it is written. A writer in this process makes 1.01
// (or 0.99) seconds of sound per second of the wall clock, in 10-ms blocks, and drops what finds
// the FIFO full, as a device does when nobody reads.
//
// What each feed says is where it is: a steady tone whose pitch steps up at
// every second of the wall clock (and starts over every STEPS seconds), its
// phase carried across the steps so that the sound never breaks. Where
// second k begins in a track is where its pitch comes in; its place there
// less k s is the same for every k, bar a little jitter, in a recording
// that follows the microphone's clock.
//
// Both drifts are recorded at once, in two recording processes
// (recording_process.h) on the one speaker, which plays a stepped tone of
// its own.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meeting/wav.h"
#include "pieces.h"
#include "recording_process.h"
#include "sound_server.h"

using namespace sound_test;
using namespace std::chrono_literals;

namespace {

using Instant = RecordingProcess::Instant;

// What the drifting microphones claim to run at.
constexpr uint32_t FEED_RATE = 48000;

struct Drift {
  const char* name;
  const char* source;  // the pipe source's name on the server
  double speed;        // seconds of sound made per second of the wall clock
};

constexpr Drift DRIFTS[] = {
    {"a microphone 1 % fast", "drift_fast", 1.01},
    {"a microphone 1 % slow", "drift_slow", 0.99},
};

// The stepped tones: STEPS pitches STEP_HZ apart, the microphones' well
// below the speaker's, so that neither track can pass for the other and the
// echo canceller finds nothing of one in the other. A drift of 1 % moves a
// pitch by at most 12 Hz, well short of the next one.
constexpr int STEPS = 8;
constexpr double STEP_HZ = 100;
constexpr double MIC_HZ = 500;       // 500-1200 Hz
constexpr double SPEAKER_HZ = 1700;  // 1700-2400 Hz
constexpr float AMPLITUDE = 0.3f;

// The recordings stop half a second into second STOP_AT of the feeds, so
// that the last second before the stop holds the step to that second. The
// cuts fall at 15, 30, 45 and 60 s; the stop is well clear of the last.
constexpr int STOP_AT = 64;
// Each second must begin within this of its place in the track.
constexpr double PLACE_LIMIT_MS = 150;
// At most this much silence in a track, in all (as in pause_test.cpp).
constexpr double SILENCE_LIMIT_MS = 20;
// Seconds that begin in a track's first second are left out, of the judging
// and of the lag: a recording starts on whatever sound the server already
// held, of whatever age.
constexpr double SETTLED_MS = 1000;
// The seconds judged end with the one the stop fell into; it began at
// least this long before the stop, so that its step is well inside the
// track.
constexpr double BEFORE_STOP_MS = 300;

Instant after(Instant t, double seconds) {
  return t + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The stepped tone, one sample at a time, made at `per_second` samples to
// one second of the wall clock.
class SteppedTone {
 public:
  SteppedTone(double base_hz, double per_second) : base_hz_(base_hz), per_second_(per_second) {}

  float next() {
    const auto second = static_cast<int64_t>(static_cast<double>(made_++) / per_second_);
    phase_ += 2 * std::numbers::pi * (base_hz_ + STEP_HZ * static_cast<double>(second % STEPS)) /
              per_second_;
    phase_ = std::fmod(phase_, 2 * std::numbers::pi);
    return AMPLITUDE * static_cast<float>(std::sin(phase_));
  }

 private:
  double base_hz_, per_second_;
  double phase_ = 0;
  uint64_t made_ = 0;
};

// A pipe source on the test server, unloaded (which removes its FIFO) when
// this goes away.
class PipeSource {
 public:
  PipeSource(const std::string& name, const std::string& fifo) {
    const std::string out =
        output_of("pactl load-module module-pipe-source source_name=" + name + " file=" + fifo +
                  " format=s16le rate=" + std::to_string(FEED_RATE) + " channels=1 2>&1");
    char* end = nullptr;
    const long index = std::strtol(out.c_str(), &end, 10);
    if (end != out.c_str()) {
      module_ = static_cast<int>(index);
    } else {
      failure_ = out;
    }
  }
  ~PipeSource() {
    if (module_ >= 0) run({"pactl", "unload-module", std::to_string(module_)});
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  bool ok() const { return module_ >= 0; }
  const std::string& failure() const { return failure_; }

 private:
  int module_ = -1;
  std::string failure_;
};

// Pipe sources of ours that a test which did not get to its end left
// loaded: they would keep the names, and their FIFOs, from this run.
void unload_left_over_sources() {
  std::istringstream modules(output_of("pactl list short modules"));
  for (std::string line; std::getline(modules, line);) {
    for (const Drift& d : DRIFTS) {
      if (line.find("module-pipe-source") != std::string::npos &&
          line.find("source_name=" + std::string(d.source) + " ") != std::string::npos) {
        run({"pactl", "unload-module", line.substr(0, line.find('\t'))});
      }
    }
  }
}

// How many streams record from the source `name`.
int streams_on(const std::string& name) {
  std::string index;
  std::istringstream sources(output_of("pactl list short sources"));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream fields(line);
    std::string i, n;
    if (fields >> i >> n && n == name) index = i;
  }
  int count = 0;
  std::istringstream outputs(output_of("pactl list short source-outputs"));
  for (std::string line; std::getline(outputs, line);) {
    std::istringstream fields(line);
    std::string i, source;
    if (fields >> i >> source && source == index) ++count;
  }
  return count;
}

bool set_default_source(const std::string& name) {
  return run({"pactl", "set-default-source", name}) == 0;
}

// The recorder takes the server's default source as the microphone. Other
// tests take the test server's "mic" as the default, so it is put back
// when this goes away, whatever happened meanwhile.
struct MicBackAsDefault {
  ~MicBackAsDefault() { set_default_source(MIC); }
};

// The drifting microphone's device: writes the stepped tone into `fifo` at
// `speed` times the wall clock from `zero` on, in 10-ms blocks, until this
// goes away. A block that finds the FIFO full is dropped.
class DriftingFeed {
 public:
  DriftingFeed(const std::string& fifo, double speed, Instant zero)
      : fd_(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)), speed_(speed), zero_(zero) {
    if (fd_ < 0) return;
    // As small as a pipe goes (a page, 43 ms here): sound that nobody reads
    // is lost rather than kept and handed over late.
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    thread_ = std::thread([this] { write_blocks(); });
  }
  ~DriftingFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DriftingFeed(const DriftingFeed&) = delete;
  DriftingFeed& operator=(const DriftingFeed&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The sound dropped so far, in ms of the feed.
  double dropped_ms() const { return static_cast<double>(dropped_.load()) * 1000 / FEED_RATE; }

 private:
  void write_blocks() {
    SteppedTone tone(MIC_HZ, FEED_RATE * speed_);
    uint64_t made = 0;
    std::vector<int16_t> block;
    for (uint64_t i = 1; !stop_; ++i) {
      std::this_thread::sleep_until(after(zero_, 0.01 * static_cast<double>(i)));
      // A writer woken late makes up the whole time that passed at once.
      const auto due = static_cast<uint64_t>(FEED_RATE * speed_ * 0.01 * static_cast<double>(i));
      block.clear();
      for (; made < due; ++made) block.push_back(meeting::wav_sample(tone.next()));
      // Writes of at most a pipe's atomic size go in whole or not at all.
      size_t written = 0;
      while (written < block.size()) {
        const size_t part = std::min<size_t>(block.size() - written, 2048);
        if (::write(fd_, block.data() + written, part * sizeof(int16_t)) < 0) break;
        written += part;
      }
      dropped_ += block.size() - written;
    }
  }

  int fd_ = -1;
  double speed_;
  Instant zero_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};  // samples
  std::thread thread_;
};

// The speaker's stepped tone as a 16-kHz WAV file of `seconds`.
bool write_speaker_tone(const std::string& file, int seconds) {
  constexpr uint32_t RATE = meeting::TAKE_RATE;
  SteppedTone tone(SPEAKER_HZ, RATE);
  std::vector<float> samples(static_cast<size_t>(seconds) * RATE);
  for (float& s : samples) s = tone.next();
  const auto wav = meeting::encode_wav(samples);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  return static_cast<bool>(out);
}

// Where in a track the seconds of a stepped tone begin.
struct Step {
  int64_t second;  // the feed's second
  double ms;       // where it begins in the track
  size_t piece;    // the piece it begins in
};

// The power of `x` at `hz` (Goertzel), over the power a pure tone of the
// same energy would have there: about 0.5 for a tone at `hz`, near 0 for
// one at the next step.
double share_at(std::span<const float> x, double hz) {
  const double w = 2 * std::numbers::pi * hz / meeting::TAKE_RATE;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += static_cast<double>(v) * v;
  }
  if (energy < 1e-9) return 0;
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(x.size()) * energy);
}

// The steps of the tone at `base_hz` in `pieces`. `zero_ms` is about where
// second 0 would begin in the track; it only tells apart seconds of the
// same pitch, STEPS s apart.
std::vector<Step> steps_in(const std::vector<PieceFile>& pieces, double base_hz, double zero_ms) {
  constexpr size_t HOP = 5 * PER_MS, SPAN = 20 * PER_MS;
  constexpr size_t STEADY = 20;  // hops (100 ms) of one pitch
  const auto samples = joined(pieces);
  // Each sample's place: its piece's start, and how far into the piece.
  std::vector<size_t> first;
  for (size_t i = 0, at = 0; i < pieces.size(); at += pieces[i++].samples.size()) {
    first.push_back(at);
  }
  auto piece_of = [&](double sample) {
    size_t p = 0;
    while (p + 1 < first.size() && static_cast<double>(first[p + 1]) <= sample) ++p;
    return p;
  };
  auto ms_at = [&](double sample) {
    const size_t p = piece_of(sample);
    return static_cast<double>(pieces[p].start_ms) +
           (sample - static_cast<double>(first[p])) / PER_MS;
  };

  // Runs of windows that hear one pitch, the silent and the unclear left
  // out; a run split by a moment of silence is one run.
  struct Run {
    int pitch;
    size_t from, to;  // hops, both included
  };
  std::vector<Run> runs;
  for (size_t h = 0; (h * HOP) + SPAN <= samples.size(); ++h) {
    std::span<const float> window(samples.data() + (h * HOP), SPAN);
    int pitch = -1;
    double best = 0.2;
    for (int p = 0; p < STEPS; ++p) {
      const double share = share_at(window, base_hz + STEP_HZ * p);
      if (share > best) {
        best = share;
        pitch = p;
      }
    }
    if (pitch < 0) continue;
    if (!runs.empty() && runs.back().pitch == pitch && runs.back().to + 1 == h) {
      runs.back().to = h;
    } else {
      runs.push_back({pitch, h, h});
    }
  }
  std::erase_if(runs, [](const Run& r) { return r.to - r.from + 1 < STEADY; });
  std::vector<Run> merged;
  for (const Run& r : runs) {
    if (!merged.empty() && merged.back().pitch == r.pitch) {
      merged.back().to = r.to;
    } else {
      merged.push_back(r);
    }
  }

  std::vector<Step> out;
  for (size_t i = 1; i < merged.size(); ++i) {
    const Run &before = merged[i - 1], &now = merged[i];
    if (now.pitch != (before.pitch + 1) % STEPS) continue;
    // Halfway between the middles of the last window of the one pitch and
    // the first of the next.
    const double sample = (static_cast<double>((before.to + now.from) * HOP) + SPAN) / 2;
    const double ms = ms_at(sample);
    const double near = (ms - zero_ms) / 1000;
    const auto cycles = std::llround((near - now.pitch) / STEPS);
    out.push_back({now.pitch + (STEPS * cycles), ms, piece_of(sample)});
  }
  return out;
}

// A track measured: where each second of its feed begins, against where
// it is due.
struct Places {
  double lag_ms = 0;                 // where second 0 is, less its due place
  std::map<int64_t, double> off_ms;  // by second: its place less its due place and the lag
  std::map<int64_t, size_t> piece;   // by second: the piece it begins in
};

// `zero_ms` is where the feed's second 0 is due in the track. The lag is
// taken from the first seconds past SETTLED_MS: the median of three.
Places places_of(const std::vector<Step>& steps, double zero_ms) {
  Places out;
  std::vector<double> first;
  for (const Step& s : steps) {
    const double off = s.ms - (zero_ms + (1000.0 * static_cast<double>(s.second)));
    out.off_ms[s.second] = off;
    out.piece[s.second] = s.piece;
    if (s.ms >= SETTLED_MS && first.size() < 3) first.push_back(off);
  }
  if (!first.empty()) {
    std::sort(first.begin(), first.end());
    out.lag_ms = first[first.size() / 2];
  }
  for (auto& [second, off] : out.off_ms) off -= out.lag_ms;
  return out;
}

// One track of a recording against its feed.
struct Judged {
  const char* label = "";
  std::vector<PieceFile> pieces;
  Places places;
  // The seconds judged: those that began past SETTLED_MS and well before
  // the stop; the last of them is the one the stop fell into.
  int64_t first = 0, last = 0;
  std::string missing, far;  // seconds not found, and found away from their place
  double worst_ms = 0;       // the place furthest off
  int64_t worst_at = 0;
  std::string every_5_s;  // the places of every fifth second, for the log
  // The last second found in the track and its place: how much of the
  // sound just before the stop the track lacks.
  int64_t last_found = 0;
  double last_found_ms = 0;
  std::vector<Silence> silent;
  double silent_ms = 0;
};

// `zero_ms`: where the feed's second 0 is due in the track, but for the
// lag; `stop_ms`: where the recording was stopped.
Judged judge(const char* label, std::vector<PieceFile> pieces, double base_hz, double zero_ms,
             double stop_ms) {
  Judged out;
  out.label = label;
  out.pieces = std::move(pieces);
  out.places = places_of(steps_in(out.pieces, base_hz, zero_ms), zero_ms);
  const Places& p = out.places;
  out.silent = tone_gaps(out.pieces);
  for (const Silence& run : out.silent) out.silent_ms += run.ms;

  const double due_ms = zero_ms + p.lag_ms;
  out.first = static_cast<int64_t>(std::ceil((SETTLED_MS - due_ms) / 1000));
  out.last = static_cast<int64_t>(std::floor((stop_ms - BEFORE_STOP_MS - due_ms) / 1000));
  out.worst_at = out.first;
  for (int64_t k = out.first; k <= out.last; ++k) {
    auto found = p.off_ms.find(k);
    if (found == p.off_ms.end()) {
      out.missing += " " + std::to_string(k);
      continue;
    }
    const double off = found->second;
    if (std::abs(off) > std::abs(out.worst_ms)) {
      out.worst_ms = off;
      out.worst_at = k;
    }
    if (std::abs(off) > PLACE_LIMIT_MS) out.far += " " + std::to_string(k);
    if (k % 5 == 0 || k == out.last) {
      char one[40];
      std::snprintf(one, sizeof one, " %lld s %+.0f", static_cast<long long>(k), off);
      out.every_5_s += one;
    }
  }
  out.last_found = p.off_ms.empty() ? out.first - 1 : p.off_ms.rbegin()->first;
  out.last_found_ms = p.off_ms.empty() ? 0 : p.off_ms.rbegin()->second;
  return out;
}

struct Case {
  const Drift& drift;
  std::string folder;
  std::unique_ptr<RecordingProcess> recording;
};

class DriftingMicrophone : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unload_left_over_sources();
    ASSERT_TRUE(set_default_source(MIC));
  }
  ScratchFolder scratch_{"zarvo-drift"};
  const std::string& folder_ = scratch_.path();
};

}  // namespace

TEST_F(DriftingMicrophone, keeps_each_second_at_its_place_the_end_and_no_silence) {
  const std::filesystem::path server = std::getenv("ZARVO_PULSE_DIR");
  // The server's folder keeps the FIFOs' paths short and private.
  std::vector<std::unique_ptr<PipeSource>> sources;
  for (const Drift& d : DRIFTS) {
    const auto fifo = server / (std::string(d.source) + ".fifo");
    std::error_code ec;
    std::filesystem::remove(fifo, ec);  // the module makes it, and will not take one that is there
    sources.push_back(std::make_unique<PipeSource>(d.source, fifo.string()));
    ASSERT_TRUE(sources.back()->ok()) << d.source << ": " << sources.back()->failure();
  }

  const Instant zero = std::chrono::steady_clock::now() + 100ms;
  std::vector<std::unique_ptr<DriftingFeed>> feeds;
  for (const Drift& d : DRIFTS) {
    feeds.push_back(std::make_unique<DriftingFeed>(
        (server / (std::string(d.source) + ".fifo")).string(), d.speed, zero));
    ASSERT_TRUE(feeds.back()->ok()) << d.source << ": cannot open its FIFO";
  }
  const auto speaker_file = (std::filesystem::path(folder_) / "speaker.wav").string();
  ASSERT_TRUE(write_speaker_tone(speaker_file, STOP_AT + 5));
  std::this_thread::sleep_until(zero);
  // About when the speaker's second 0 plays; its lag takes up the rest.
  const Instant speaker_zero = std::chrono::steady_clock::now();
  Child speaker({"paplay", "-d", SPEAKER, speaker_file});
  std::this_thread::sleep_for(300ms);

  // Each recording opens the default source as its microphone; it is ours
  // only while the recording opens it.
  std::vector<Case> cases;
  {
    MicBackAsDefault mic_back;
    for (const Drift& d : DRIFTS) {
      cases.push_back({d, folder_ + "/" + d.source, nullptr});
      std::filesystem::create_directory(cases.back().folder);
      ASSERT_TRUE(set_default_source(d.source));
      cases.back().recording = std::make_unique<RecordingProcess>(cases.back().folder);
      ASSERT_TRUE(cases.back().recording->started()) << cases.back().recording->failure();
    }
  }
  for (const Drift& d : DRIFTS) {
    ASSERT_EQ(streams_on(d.source), 1) << d.source << " is not the microphone of one recording";
  }
  std::vector<double> dropped_before;
  for (const auto& feed : feeds) dropped_before.push_back(feed->dropped_ms());

  std::this_thread::sleep_until(after(zero, STOP_AT + 0.5));
  for (Case& c : cases) c.recording->stop();
  std::vector<double> dropped;
  for (size_t i = 0; i < feeds.size(); ++i) {
    dropped.push_back(feeds[i]->dropped_ms() - dropped_before[i]);
  }
  for (Case& c : cases) EXPECT_EQ(c.recording->wait(), 0) << "the recording process failed";

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.drift.name);
    const RecordingProcess& r = *c.recording;
    const double stop_ms = ms_between(r.origin(), r.stopped_at());
    std::printf("[ measured ] %s: stop at %.3f s; %.0f ms of its sound dropped while recording\n",
                c.drift.name, stop_ms / 1000, dropped[i]);
    // The writer woke too late for the FIFO to hold what it had to write:
    // the microphone itself lost that sound, and silence for it is no fault
    // of the recording.
    EXPECT_EQ(dropped[i], 0) << "the microphone's own sound was lost";

    Judged tracks[] = {
        judge("you", read_pieces(c.folder, "you"), MIC_HZ, ms_between(r.origin(), zero), stop_ms),
        judge("others", read_pieces(c.folder, "others"), SPEAKER_HZ,
              ms_between(r.origin(), speaker_zero), stop_ms)};
    for (const Judged& t : tracks) {
      SCOPED_TRACE(t.label);
      std::printf(
          "[ measured ] %s, %s: lag %.0f ms; places (ms):%s; worst %+.0f ms at %lld s\n"
          "  not found:%s; last found %lld s (%+.0f ms), due %lld s; %.0f ms silent:%s\n"
          "  pieces:%s\n",
          c.drift.name, t.label, t.places.lag_ms, t.every_5_s.c_str(), t.worst_ms,
          static_cast<long long>(t.worst_at), t.missing.empty() ? " none" : t.missing.c_str(),
          static_cast<long long>(t.last_found), t.last_found_ms, static_cast<long long>(t.last),
          t.silent_ms, listed(t.silent).c_str(), listed(t.pieces).c_str());

      EXPECT_EQ(gap_in(t.pieces), "");
      if (t.pieces.empty()) {
        ADD_FAILURE() << "no piece";
        continue;
      }
      EXPECT_EQ(t.missing, "") << "seconds whose beginning is not in the track";
      EXPECT_EQ(t.far, "") << "seconds more than " << PLACE_LIMIT_MS
                           << " ms from their place; the worst by " << t.worst_ms << " ms at "
                           << t.worst_at << " s";
      // The end is kept: the track ends at the stop, and the second the
      // stop fell into begins in it, at its place (in the last piece, or
      // the one before when a slow cut fell just before the stop).
      EXPECT_NEAR(static_cast<double>(t.pieces.back().end_ms), stop_ms, 200)
          << "the track does not end at the stop";
      auto piece = t.places.piece.find(t.last);
      EXPECT_TRUE(piece != t.places.piece.end() && piece->second + 2 >= t.pieces.size())
          << "the second before the stop (" << t.last << " s) is not at the end; the "
          << "last second in the track is " << t.last_found << " s, " << t.last_found_ms
          << " ms from its place";
      EXPECT_LE(t.silent_ms, SILENCE_LIMIT_MS) << "silence put in:" << listed(t.silent);
    }

    // The two tracks in step: a moment of the one is where the same moment
    // of the other is.
    std::string apart;
    double widest = 0;
    for (const auto& [second, you] : tracks[0].places.off_ms) {
      auto others = tracks[1].places.off_ms.find(second);
      if (others == tracks[1].places.off_ms.end()) continue;
      const double d = you - others->second;
      if (std::abs(d) > std::abs(widest)) widest = d;
      if (std::abs(d) > PLACE_LIMIT_MS) apart += " " + std::to_string(second);
    }
    std::printf("[ measured ] %s: the microphone's seconds at most %+.0f ms from the computer's\n",
                c.drift.name, widest);
    EXPECT_EQ(apart, "") << "seconds where the tracks are more than " << PLACE_LIMIT_MS
                         << " ms apart; at most " << widest << " ms";
    // And so are their pieces: each cut is one moment in both.
    const auto& you = tracks[0].pieces;
    const auto& others = tracks[1].pieces;
    EXPECT_EQ(you.size(), others.size());
    for (size_t k = 0; k < std::min(you.size(), others.size()); ++k) {
      EXPECT_NEAR(static_cast<double>(you[k].start_ms), static_cast<double>(others[k].start_ms),
                  PLACE_LIMIT_MS)
          << "piece " << k;
    }
  }
}
