/*
 * Writes recording pieces as WAV files named by label and time span, reads them back sorted by
 * start, and measures them: joining their samples, checking that their spans run on from 0,
 * formatting them for logs, and finding silent runs in tone recordings. silent_runs marks
 * qualifying windows in a difference array, and a running sum turns the marks into runs. tone_gaps
 * trims the tail, takes a floor from the median window level, and passes both to silent_runs.
 */
#include "pieces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "meeting/wav.h"

namespace sound_test {

bool write_piece(const std::string& folder, const meeting::Piece& piece) {
  const auto name = piece.label + "-" + std::to_string(piece.start_ms) + "-" +
                    std::to_string(piece.end_ms) + ".wav";
  std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(piece.wav.data()),
            static_cast<std::streamsize>(piece.wav.size()));
  // The stream converts to false if the file could not be opened or the write failed.
  return static_cast<bool>(out);
}

std::vector<PieceFile> read_pieces(const std::string& folder, const std::string& label) {
  std::vector<PieceFile> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind at position 0 only tests whether the name begins with the label and a dash.
    if (name.rfind(label + "-", 0) != 0 || entry.path().extension() != ".wav") continue;
    PieceFile piece;
    piece.label = label;
    unsigned long long start = 0, end = 0;
    // Parsing starts just past "label-", so a file whose name does not hold two numbers there is
    // skipped.
    if (std::sscanf(name.c_str() + label.size() + 1, "%llu-%llu.wav", &start, &end) != 2) continue;
    piece.start_ms = start;
    piece.end_ms = end;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // A piece that does not read back is left out, and shows as a gap.
    auto audio = meeting::decode_wav(bytes);
    if (!audio) continue;
    piece.samples = std::move(audio->samples);
    out.push_back(std::move(piece));
  }
  // Directory order is unspecified, so the pieces are put in start order for gap_in and joined.
  std::sort(out.begin(), out.end(),
            [](const PieceFile& a, const PieceFile& b) { return a.start_ms < b.start_ms; });
  return out;
}

std::vector<float> joined(const std::vector<PieceFile>& pieces) {
  std::vector<float> out;
  for (const auto& p : pieces) out.insert(out.end(), p.samples.begin(), p.samples.end());
  return out;
}

std::string gap_in(const std::vector<PieceFile>& pieces) {
  uint64_t expected = 0;
  for (const auto& p : pieces) {
    // For example, spans 0-15000 and 15000-20012 pass, but a first piece starting at 5 ms fails,
    // since 0 was due.
    if (p.start_ms != expected) {
      return "a piece starts at " + std::to_string(p.start_ms) + " ms, where " +
             std::to_string(expected) + " ms was due";
    }
    expected = p.end_ms;
  }
  return "";
}

std::string listed(const std::vector<PieceFile>& pieces) {
  std::string out;
  char one[48];
  for (const auto& p : pieces) {
    std::snprintf(one, sizeof one, " %.3f-%.3f", static_cast<double>(p.start_ms) / 1000,
                  static_cast<double>(p.end_ms) / 1000);
    out += one;
  }
  return out;
}

std::vector<Silence> silent_runs(std::span<const float> samples, double floor) {
  const size_t n = samples.size();
  std::vector<Silence> out;
  if (n < WINDOW) return out;
  // Each window below the floor marks its samples; a run is a stretch of
  // marked samples, however many windows cover them.
  std::vector<int> marks(n + 1, 0);
  if (floor == 0) {
    size_t run = 0;
    // Going up to n with i == n treated as a non-zero sample closes a run of zeros that reaches
    // the end.
    for (size_t i = 0; i <= n; ++i) {
      if (i < n && samples[i] == 0.0f) {
        ++run;
        continue;
      }
      if (run >= WINDOW) {
        ++marks[i - run];
        --marks[i];
      }
      run = 0;
    }
  } else {
    // Prefix sums of squares give each window's energy with one subtraction. Comparing that energy
    // to floor² × WINDOW is the same test as RMS < floor, without a square root.
    std::vector<double> energy(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
      energy[i + 1] = energy[i] + static_cast<double>(samples[i]) * samples[i];
    }
    const double below = floor * floor * static_cast<double>(WINDOW);
    for (size_t i = 0; i + WINDOW <= n; ++i) {
      if (energy[i + WINDOW] - energy[i] < below) {
        ++marks[i];
        --marks[i + WINDOW];
      }
    }
  }
  auto ms = [](size_t count) { return static_cast<double>(count) / PER_MS; };
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i <= n; ++i) {
    const bool was = depth > 0;
    depth += marks[i];
    // Forcing false at i == n closes a run that is still open at the last sample.
    const bool is = i < n && depth > 0;
    if (is && !was) from = i;
    if (was && !is) out.push_back({ms(from), ms(i - from)});
  }
  return out;
}

double silence_ms(std::span<const float> samples, double floor) {
  double total = 0;
  for (const Silence& run : silent_runs(samples, floor)) total += run.ms;
  return total;
}

std::string listed(const std::vector<Silence>& runs) {
  std::string out;
  char one[48];
  for (const auto& r : runs) {
    std::snprintf(one, sizeof one, " %.0f ms at %.3f s", r.ms, r.at_ms / 1000);
    out += one;
  }
  return out;
}

double quiet_floor(std::span<const float> samples) {
  std::vector<double> levels;
  for (size_t i = 0; i + WINDOW <= samples.size(); i += WINDOW) {
    double sum = 0;
    for (size_t k = i; k < i + WINDOW; ++k) sum += static_cast<double>(samples[k]) * samples[k];
    levels.push_back(std::sqrt(sum / WINDOW));
  }
  if (levels.empty()) return 0;
  // nth_element only puts the middle element in place. With an even count, the upper of the two
  // middle levels is taken.
  std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2),
                   levels.end());
  return levels[levels.size() / 2] / 100;
}

std::vector<float> tone_span(const std::vector<PieceFile>& pieces) {
  auto samples = joined(pieces);
  const size_t tail = static_cast<size_t>(TAIL_MS) * PER_MS;
  // A span no longer than the tail becomes empty, so silent_runs returns no runs for it.
  samples.resize(samples.size() > tail ? samples.size() - tail : 0);
  return samples;
}

std::vector<Silence> tone_gaps(const std::vector<PieceFile>& pieces) {
  const auto samples = tone_span(pieces);
  return silent_runs(samples, quiet_floor(samples));
}

}  // namespace sound_test
