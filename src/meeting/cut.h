#pragma once
// The cut: every 15 s the recording thread drains both tracks, removes the
// computer sound's echo from the microphone, drops a chunk that is too quiet,
// scales the rest to a common level and sends each as a 16 kHz mono 16-bit
// WAV piece to the upload thread.
//
// Runs on the recording thread only. `Aec` belongs to that thread and lives
// for one recording; the tracks are touched only through `Track::take`.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meeting/track.h"
#include "platform/channel.h"

namespace meeting {

inline constexpr size_t FILTER_TAPS = 2048;

// The echo canceller's state for one recording, made with every field empty
// or zero. Positions are counts of 16 kHz samples: a microphone position
// counts the microphone samples the cuts have seen, a reference position the
// computer-sound samples appended to `ref_history`. Invariant:
// ref_total == history_start + ref_history.size().
struct Aec {
  // Reference position minus microphone position of the same moment; set
  // once, at the first cut with a microphone chunk and a non-empty reference.
  std::optional<int64_t> ref_offset;
  // The alignment's result in samples (four times the best lag); kept for the
  // rest of the recording once found.
  std::optional<uint64_t> echo_delay;
  std::array<float, FILTER_TAPS> weights{};  // tap k weighs the sample k places before the newest
  std::array<float, FILTER_TAPS> ref_ring{};
  std::vector<float> ref_history;
  uint32_t ring_pos = 0;  // index of the newest sample in ref_ring
  int64_t history_start = 0;
  int64_t ref_total = 0;
  int64_t mic_total = 0;
  uint64_t hold = 0;  // samples left without adaptation after double talk
  float ring_energy = 0.0f;
  std::array<float, 2> fast_power{};  // echo estimate², output²
  std::array<float, 2> slow_power{};  // microphone², output²
};

// One track's chunk as a WAV file, on its way to the upload thread.
struct Piece {
  std::vector<uint8_t> wav;
  std::string label;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  uint32_t tries = 0;  // failed uploads, counted by the upload thread
};

// The pieces channel carries pieces, and one empty entry as the end marker
// (sent by the recording loop, never by the cut).
using PieceSender = platform::Sender<std::optional<Piece>>;
using PieceReceiver = platform::Receiver<std::optional<Piece>>;

// Drains both tracks and sends zero, one or two pieces, "you" first. A failed
// send (the upload thread is gone) drops the piece. With `upto`, both are
// drained only up to that place in the recording (counted in track
// samples), so that their pieces end at one moment; what lies beyond it
// goes to the next cut.
void cut(Track& you, Track& others, Aec& aec, const PieceSender& pieces,
         std::optional<uint64_t> upto = std::nullopt);

// The loudest 1600-sample block's RMS (single precision, values that are not
// numbers ignored); 0 for no samples.
float block_rms_peak(std::span<const float> samples);

// Gate, gain and encoding of one chunk: nothing when the chunk is below the
// gate. `chunk.level`, when set, is the level the gain is computed from.
std::optional<Piece> make_piece(Raw chunk);

}  // namespace meeting
