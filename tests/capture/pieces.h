#pragma once
// The pieces of a recording made in another process (recording_process.h),
// handed over as WAV files in a folder, and what the sound tests and
// benchmarks measure on them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "meeting/cut.h"
#include "meeting/track.h"

namespace sound_test {

// One piece read back: 16-kHz samples and its place in the recording.
struct PieceFile {
  std::string label;
  uint64_t start_ms = 0, end_ms = 0;
  std::vector<float> samples;
};

// Writes `piece` as FOLDER/<label>-<start_ms>-<end_ms>.wav; false when it
// could not.
bool write_piece(const std::string& folder, const meeting::Piece& piece);

// The pieces of `label` in `folder`, in the order of their start.
std::vector<PieceFile> read_pieces(const std::string& folder, const std::string& label);

// The samples of `pieces` one after the other.
std::vector<float> joined(const std::vector<PieceFile>& pieces);

// Where the pieces do not follow one another from 0 (one's end is the
// next one's start): a sentence naming the first such place, or "" when
// they do.
std::string gap_in(const std::vector<PieceFile>& pieces);

// " 0.000-15.000 15.000-20.012" for a log line.
std::string listed(const std::vector<PieceFile>& pieces);

// Silence inside a steady tone, in ms: the samples covered by some 10-ms
// window (sliding by one sample) whose RMS is below `floor`, so that only
// runs of at least 10 ms count. A zero `floor` counts runs of exact zeros.
double silence_ms(std::span<const float> samples, double floor);

// The runs that `silence_ms` adds up, each where it begins (in ms from the
// first sample) and how long it is.
struct Silence {
  double at_ms = 0, ms = 0;
};
std::vector<Silence> silent_runs(std::span<const float> samples, double floor);
// " 251 ms at 5.012 s" for a log line.
std::string listed(const std::vector<Silence>& runs);

// The level below which a 10-ms window of a tone recording counts as
// silent: the median 10-ms RMS (the tone's, as long as the tone covers most
// of the recording) over 100, 40 dB down.
double quiet_floor(std::span<const float> samples);

// What a recording of steady tones (one into the microphone, one into the
// speaker, playing on past the stop) lost of them: the silent runs of
// `silence_ms` in the track's tone span, below its `quiet_floor`.
//
// The tone span is the whole track but its last TAIL_MS: the sound of the
// last moments before the stop is still on its way from the server when
// the streams close, and the track is ended at the stop with silence (up
// to 93 ms measured). TAIL_MS is a server's usual delay in handing over a
// block (track.h, WALL_LAG).
//
// Silence is looked for as 10-ms windows far below the tone rather than as
// exact zeros. The recorder fills time it takes as lost with zeros, and on
// the test server both measures gave the same figures to the millisecond,
// also for "you": the echo canceller found no echo path between the two
// tones and left the microphone as it was. With an echo path it subtracts
// its estimate of the computer's sound from those zeros, and the filled
// time would no longer be exactly zero.
inline constexpr double TAIL_MS = 150;
std::vector<float> tone_span(const std::vector<PieceFile>& pieces);
std::vector<Silence> tone_gaps(const std::vector<PieceFile>& pieces);

// Samples per ms and per 10-ms window at the pieces' rate.
inline constexpr size_t PER_MS = meeting::TAKE_RATE / 1000;
inline constexpr size_t WINDOW = 10 * PER_MS;

}  // namespace sound_test
