#include "meeting/track.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace meeting {

Track::Track(std::string label_, platform::Clock clock_, platform::Instant origin_)
    : label(std::move(label_)),
      origin(origin_),
      last_push(clock_.now()),
      clock(std::move(clock_)) {}

std::shared_ptr<Track> Track::create(std::string label, platform::Clock clock,
                                     std::optional<platform::Instant> origin) {
  const platform::Instant zero = origin.value_or(clock.now());
  return std::make_shared<Track>(std::move(label), std::move(clock), zero);
}

platform::Duration Track::idle() const {
  platform::Instant now = clock.now();
  return last_push.with([&](const platform::Instant& last) { return now - last; });
}

namespace {

// The samples at `rate` in `d`, rounded down; none when negative. Whole
// nanoseconds keep the count exact: 4 h of them times the rate is far from
// the 64-bit limit.
uint64_t samples_in(platform::Duration d, uint32_t rate) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return nanos <= 0 ? 0 : static_cast<uint64_t>(nanos) * rate / 1000000000;
}

}  // namespace

uint64_t Track::wall_samples(platform::Instant now) const {
  return samples_in(now - origin, rate);
}

platform::Duration Track::behind(platform::Instant now) const {
  const uint64_t wall_now = wall_samples(now);
  const uint64_t appended = wall.with([](const WallTime& w) { return w.appended; });
  if (appended >= wall_now) return platform::Duration::zero();
  return std::chrono::duration_cast<platform::Duration>(
      std::chrono::nanoseconds((wall_now - appended) * 1000000000 / rate));
}

Track::Fill Track::fill_to(WallTime& w, uint64_t target) {
  Fill fill;
  if (target > w.appended) {
    fill.count = target - w.appended;
    fill.before = w.shortfall ? w.shortfall->since : 0;
    w.appended = target;
    w.held = true;
  }
  w.shortfall.reset();
  return fill;
}

void Track::append(std::span<const float> block, Fill fill) {
  samples.with([&](std::vector<float>& buffer) {
    buffer.insert(buffer.end(), block.begin(), block.end());
    if (fill.count == 0) return;
    // Where the shortfall began; at the front when a take has drained that
    // place already.
    const size_t before = static_cast<size_t>(std::min<uint64_t>(fill.before, buffer.size()));
    buffer.insert(buffer.end() - static_cast<ptrdiff_t>(before), fill.count, 0.0f);
  });
}

void Track::push(std::span<const float> block) {
  if (block.empty()) return;
  // One reading of the clock serves the wall-clock count and the restamp.
  const platform::Instant now = clock.now();
  const uint64_t wall_now = wall_samples(now);
  const uint64_t lag = samples_in(WALL_LAG, rate);
  const uint64_t slack = samples_in(WALL_SLACK, rate);
  const uint64_t jitter = samples_in(WALL_JITTER, rate);
  Fill fill;
  const std::optional<size_t> fits = wall.with([&](WallTime& w) -> std::optional<size_t> {
    if (w.settled) return std::nullopt;
    const uint64_t n = block.size();
    uint64_t take = n;
    if (w.held) {
      // Late sound for time that silence already covers: only the newest
      // part that fits the wall clock is kept.
      const uint64_t limit = wall_now + slack;
      take = limit > w.appended ? std::min(limit - w.appended, n) : 0;
    }
    w.appended += take;
    const uint64_t shortfall = wall_now > w.appended ? wall_now - w.appended : 0;
    if (shortfall <= lag) {
      // Caught up: whatever was noted came late, and whole.
      w.shortfall.reset();
    } else if (!w.shortfall) {
      // Noted where it begins: before this block.
      w.shortfall = Shortfall{take, shortfall, now};
    } else {
      Shortfall& s = *w.shortfall;
      s.since += take;
      if (shortfall + jitter < s.least) s.shrunk = now;
      s.least = std::min(s.least, shortfall);
      // It stood while sound kept coming: that much is lost. Filling the
      // smallest shortfall seen leaves the track behind, never ahead, at
      // every push that was measured.
      if (now - s.shrunk >= WALL_SETTLE) fill = fill_to(w, w.appended + s.least);
    }
    return static_cast<size_t>(take);
  });
  if (!fits) return;  // settled: the recording has ended
  block = block.last(*fits);
  if (block.empty()) {
    // All of it late: the source still delivers, so the track is not idle.
    last_push.with([&](platform::Instant& last) { last = now; });
    return;
  }

  // A device that hands over a NaN or an infinity would otherwise leave the
  // level stuck at NaN (the recording would later end itself as "silent")
  // and poison the echo canceller for the rest of the recording. Such
  // samples carry no sound: they are stored as silence. Finite blocks pass
  // untouched.
  std::vector<float> cleaned;
  if (!std::all_of(block.begin(), block.end(), [](float s) { return std::isfinite(s); })) {
    cleaned.assign(block.begin(), block.end());
    for (float& s : cleaned) {
      if (!std::isfinite(s)) s = 0.0f;
    }
    block = cleaned;
  }

  // Loudness of the block: squares added one after another in sample order,
  // all in single precision, the count converted to float before dividing.
  float sum = 0.0f;
  for (float s : block) sum += s * s;
  float rms = std::sqrt(sum / static_cast<float>(block.size()));

  // The meter rises at once and falls smoothly; the decay happens once per
  // push, so its speed in seconds follows the source's block size.
  float old = level.load(std::memory_order_relaxed);
  float next = old < rms ? rms : 0.15f * rms + 0.85f * old;
  level.store(next, std::memory_order_relaxed);

  append(block, fill);
  last_push.with([&](platform::Instant& last) { last = now; });
}

uint64_t Track::keep_up(platform::Instant now, platform::Duration lag) {
  const uint64_t wall_now = wall_samples(now);
  const uint64_t allowed = samples_in(lag, rate);
  const Fill fill = wall.with([&](WallTime& w) -> Fill {
    if (w.settled || w.appended + allowed >= wall_now) return {};
    return fill_to(w, wall_now);
  });
  if (fill.count > 0) append({}, fill);
  return fill.count;
}

void Track::settle(platform::Instant end) {
  const uint64_t wall_end = wall_samples(end);
  Fill fill;
  uint64_t beyond = 0;
  wall.with([&](WallTime& w) {
    if (w.settled) return;
    w.settled = true;
    if (w.appended < wall_end) {
      fill = fill_to(w, wall_end);
    } else {
      beyond = w.appended - wall_end;
      w.appended = wall_end;
      w.shortfall.reset();
    }
  });
  if (fill.count > 0) append({}, fill);
  // What was taken already stays taken; only what waits can still go.
  if (beyond > 0) {
    samples.with([&](std::vector<float>& buffer) {
      buffer.resize(buffer.size() - static_cast<size_t>(std::min<uint64_t>(beyond, buffer.size())));
    });
  }
}

void Track::push_at(std::span<const float> block, uint32_t source_rate) {
  if (source_rate == 0 || source_rate == rate) {
    push(block);
    return;
  }
  push(resample(block, source_rate, rate));
}

std::optional<Raw> Track::take() {
  // The next piece will be about as long as this one. Its room is made
  // before the lock, so that the audio threads neither wait for the
  // allocation nor grow the buffer, copying it, step by step.
  const size_t held = samples.with([](const std::vector<float>& buffer) { return buffer.size(); });
  std::vector<float> drained;
  drained.reserve(held + held / 4);
  samples.with([&](std::vector<float>& buffer) { buffer.swap(drained); });
  const uint64_t n = drained.size();
  // The counter moves on even for an empty take; the 48 kHz counts give the
  // timestamps so that they never drift with the rounding of the 16 kHz length.
  const uint64_t before = taken.with([&](uint64_t& count) {
    uint64_t was = count;
    count = was + n;
    return was;
  });
  if (n == 0) return std::nullopt;

  Raw raw;
  raw.samples = resample(drained, rate, TAKE_RATE);
  raw.label = label;
  raw.start_ms = before * 1000 / rate;
  raw.end_ms = std::max((before + n) * 1000 / rate, raw.start_ms + 1);
  return raw;
}

std::vector<float> resample(std::span<const float> x, uint32_t from, uint32_t to) {
  const uint64_t n = x.size();
  if (n == 0 || from == to) return std::vector<float>(x.begin(), x.end());

  const uint64_t m = n * to / from;
  const double step = static_cast<double>(from) / static_cast<double>(to);
  std::vector<float> out(m);
  for (uint64_t i = 0; i < m; ++i) {
    double p = static_cast<double>(i) * step;
    uint64_t j = static_cast<uint64_t>(p);
    float t = static_cast<float>(p - static_cast<double>(j));
    // Both neighbours are clamped to the last sample, so upsampling ends on
    // a repeat of it.
    float a = x[std::min(j, n - 1)];
    float b = x[std::min(j + 1, n - 1)];
    out[i] = a + (b - a) * t;
  }
  return out;
}

std::vector<float> mono(std::span<const float> x, uint32_t channels) {
  if (channels <= 1) return std::vector<float>(x.begin(), x.end());

  const size_t frames = (x.size() + channels - 1) / channels;
  std::vector<float> out(frames);
  for (size_t f = 0; f < frames; ++f) {
    size_t first = f * channels;
    size_t count = std::min<size_t>(channels, x.size() - first);
    float sum = 0.0f;
    for (size_t c = 0; c < count; ++c) sum += x[first + c];
    out[f] = sum / static_cast<float>(count);
  }
  return out;
}

}  // namespace meeting
