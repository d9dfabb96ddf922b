#include "meeting/track.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace meeting {

Track::Track(std::string label_, platform::Clock clock_, platform::Instant origin_, uint32_t rate_)
    : label(std::move(label_)),
      rate(rate_),
      origin(origin_),
      last_push(clock_.now()),
      clock(std::move(clock_)) {}

std::shared_ptr<Track> Track::create(std::string label, platform::Clock clock,
                                     std::optional<platform::Instant> origin, uint32_t rate) {
  const platform::Instant zero = origin.value_or(clock.now());
  return std::make_shared<Track>(std::move(label), std::move(clock), zero, rate);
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

platform::Duration duration_of(uint64_t count, uint32_t rate) {
  return std::chrono::duration_cast<platform::Duration>(
      std::chrono::nanoseconds(count * 1000000000 / rate));
}

double seconds_of(platform::Duration d) {
  return std::chrono::duration<double>(d).count();
}

// A window of the source's least lag is over: the controller moves the
// correction. Lags are in samples at `rate`.
void close_window(Track::Follow& f, int64_t least, double window_seconds, uint32_t rate) {
  // Sound is never made after it arrives: a source that seems to run ahead
  // of the wall clock handed over stale sound first, and is brought back
  // to it.
  if (!f.base) {
    f.base = std::max<int64_t>(least, 0);
    f.last_least = least;
    return;
  }
  // A jump, not a slope: the source's latency changed. Its sound keeps the
  // place it has; only the lag it runs at moves.
  const auto step = static_cast<int64_t>(samples_in(FOLLOW_STEP, rate));
  if (f.last_least && std::abs(least - *f.last_least) > step) {
    f.base = std::max<int64_t>(*f.base + least - *f.last_least, 0);
  }
  f.last_least = least;

  // A critically damped PI controller on the lag, in seconds: the
  // proportional part brings the lag back, the integral one learns the
  // drift and keeps it corrected.
  const double tau = seconds_of(FOLLOW_TIME);
  const double dead = seconds_of(FOLLOW_DEAD);
  double error = static_cast<double>(least - *f.base) / static_cast<double>(rate);
  error = error > dead ? error - dead : (error < -dead ? error + dead : 0.0);
  f.integral =
      std::clamp(f.integral + error * window_seconds / (tau * tau), -FOLLOW_MOST, FOLLOW_MOST);
  f.correction = std::clamp(f.integral + 2.0 * error / tau, -FOLLOW_MOST, FOLLOW_MOST);
}

// A push on steady ground: its lag counts toward the open window.
void follow(Track::Follow& f, int64_t lag, platform::Instant now, uint32_t rate) {
  if (!f.window) {
    f.window = now;
    f.window_least = lag;
    return;
  }
  f.window_least = std::min(f.window_least, lag);
  const platform::Duration open = now - *f.window;
  if (open < FOLLOW_WINDOW) return;
  close_window(f, f.window_least, seconds_of(open), rate);
  f.window.reset();
}

}  // namespace

uint64_t Track::wall_samples(platform::Instant now) const {
  return samples_in(now - origin, rate);
}

platform::Duration Track::behind(platform::Instant now) const {
  const uint64_t wall_now = wall_samples(now);
  const uint64_t appended = wall.with([](const WallTime& w) { return w.appended; });
  return appended >= wall_now ? platform::Duration::zero() : duration_of(wall_now - appended, rate);
}

platform::Duration Track::lagging(platform::Instant now) const {
  const auto wall_now = static_cast<int64_t>(wall_samples(now));
  const int64_t over = wall.with([&](const WallTime& w) {
    return wall_now - static_cast<int64_t>(w.appended) - w.usual_lag();
  });
  return over <= 0 ? platform::Duration::zero() : duration_of(static_cast<uint64_t>(over), rate);
}

bool Track::catching_up(platform::Instant now) const {
  return wall.with(
      [&](const WallTime& w) { return w.shortfall && now - w.shortfall->shrunk < WALL_SETTLE; });
}

Track::Fill Track::fill_to(WallTime& w, uint64_t target) {
  Fill fill;
  if (target > w.appended) {
    fill.count = target - w.appended;
    fill.before = w.shortfall ? std::min(w.shortfall->since, w.appended) : 0;
    w.filled = Filled{w.appended - fill.before, fill.count};
    w.appended = target;
    w.silence += fill.count;
    // What the window saw before the silence is no measure of what comes.
    w.follow.window.reset();
  }
  w.shortfall.reset();
  return fill;
}

Track::Decision Track::decide(WallTime& w, uint64_t n, uint64_t wall_now,
                              platform::Instant now) const {
  Decision d;
  d.take = n;
  // Never ahead of the wall clock by more than the slack: the newest part
  // of the block is kept.
  const uint64_t slack = samples_in(WALL_SLACK, rate);
  const uint64_t limit = wall_now + slack;
  // What the controller sees is the lag the whole block would have left:
  // a source that runs ahead must be slowed, not only cut. Sound far ahead
  // (a stuck server's late sound) counts as just beyond the slack, so
  // that one such burst does not swing the correction.
  const int64_t seen =
      std::max(static_cast<int64_t>(wall_now) - static_cast<int64_t>(w.appended + n),
               -2 * static_cast<int64_t>(slack));
  if (w.appended + n > limit) d.take = limit > w.appended ? limit - w.appended : 0;
  w.appended += d.take;

  const int64_t lag = static_cast<int64_t>(wall_now) - static_cast<int64_t>(w.appended);
  bool followed = false;
  if (!w.follow.base && !w.shortfall) {
    // The lag a source runs at is what its first window shows: until then
    // there is nothing to fall behind.
    follow(w.follow, seen, now, rate);
    if (!w.follow.base) return d;
    followed = true;
  }
  const int64_t over = lag - w.usual_lag();
  if (over <= static_cast<int64_t>(samples_in(WALL_LAG, rate))) {
    // On its usual lag: whatever was noted came late, and whole.
    w.shortfall.reset();
    if (!followed) follow(w.follow, seen, now, rate);
    return d;
  }
  const auto shortfall = static_cast<uint64_t>(over);
  if (!w.shortfall) {
    // Noted where it begins: before this block. No drift is measured
    // across it.
    w.shortfall = Shortfall{d.take, shortfall, shortfall, now};
    w.follow.window.reset();
    return d;
  }
  Shortfall& s = *w.shortfall;
  s.since += d.take;
  s.least = std::min(s.least, shortfall);
  if (s.mark == std::numeric_limits<uint64_t>::max() ||
      s.least + samples_in(WALL_JITTER, rate) < s.mark) {
    s.mark = s.least;
    s.shrunk = now;
  }
  // It stood while sound kept coming: that much is lost. The smallest
  // shortfall seen over the usual lag leaves the track on that lag.
  if (now - s.shrunk >= WALL_SETTLE) d.fill = fill_to(w, w.appended + s.least);
  return d;
}

uint64_t Track::reclaim(const Filled& filled, uint64_t count) {
  return samples.with([&](std::vector<float>& buffer) -> uint64_t {
    const uint64_t first = drained.load(std::memory_order_relaxed);
    const uint64_t end = filled.at + filled.count;
    // Drained already, or (with a block on its way from a second source)
    // not where it was put: the silence stays.
    if (end <= first || end - first > buffer.size()) return 0;
    const uint64_t back = std::min(count, end - std::max(filled.at, first));
    const auto to = static_cast<ptrdiff_t>(end - first);
    buffer.erase(buffer.begin() + (to - static_cast<ptrdiff_t>(back)), buffer.begin() + to);
    return back;
  });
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
  push_at(block, rate);
}

void Track::push_at(std::span<const float> block, uint32_t source_rate) {
  if (block.empty()) return;
  if (source_rate == 0) source_rate = rate;
  // One reading of the clock serves the wall-clock count and the restamp.
  const platform::Instant now = clock.now();
  const uint64_t wall_now = wall_samples(now);

  // A device that hands over a NaN or an infinity would otherwise leave the
  // level stuck at NaN (the recording would later end itself as "silent")
  // and poison the resampler and the echo canceller for the rest of the
  // recording. Such samples carry no sound: they are stored as silence.
  // Finite blocks pass untouched.
  std::vector<float> cleaned;
  if (!std::all_of(block.begin(), block.end(), [](float s) { return std::isfinite(s); })) {
    cleaned.assign(block.begin(), block.end());
    for (float& s : cleaned) {
      if (!std::isfinite(s)) s = 0.0f;
    }
    block = cleaned;
  }

  std::vector<float> converted;
  std::optional<Filled> to_reclaim;
  uint64_t wanted = 0;
  std::optional<Decision> decided = wall.with([&](WallTime& w) -> std::optional<Decision> {
    if (w.settled) return std::nullopt;
    Carry& c = w.carry;
    if (source_rate == rate && w.follow.correction == 0.0 && c.pos == 0.0) {
      // On our clock at our rate: the block as it came, bit for bit.
      c = Carry{rate, 0.0};
    } else {
      converted = resample_on(block, source_rate, rate, w.follow.correction, c);
      block = converted;
    }
    const uint64_t ahead = w.appended + block.size();
    if (w.filled && ahead > wall_now + samples_in(WALL_SLACK, rate)) {
      // Sound for time that the latest silence covers: the silence goes
      // first, as far as the wall clock.
      to_reclaim = w.filled;
      wanted = std::min(ahead - wall_now, w.filled->count);
      return std::nullopt;
    }
    return decide(w, block.size(), wall_now, now);
  });
  if (to_reclaim) {
    const uint64_t back = reclaim(*to_reclaim, wanted);
    decided = wall.with([&](WallTime& w) -> std::optional<Decision> {
      if (w.settled) return std::nullopt;
      w.appended -= back;
      w.silence -= back;
      if (w.filled) w.filled->count -= std::min(w.filled->count, back);
      // Drained or gone meanwhile: nothing more to take back.
      if (back < wanted || !w.filled || w.filled->count == 0) w.filled.reset();
      return decide(w, block.size(), wall_now, now);
    });
  }
  if (!decided) return;  // settled: the recording has ended
  block = block.last(static_cast<size_t>(decided->take));
  if (block.empty()) {
    // All of it beyond the wall clock: the source still delivers, so the
    // track is not idle.
    last_push.with([&](platform::Instant& last) { last = now; });
    return;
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

  append(block, decided->fill);
  last_push.with([&](platform::Instant& last) { last = now; });
}

uint64_t Track::keep_up(platform::Instant now, platform::Duration lag) {
  const uint64_t wall_now = wall_samples(now);
  const uint64_t allowed = samples_in(lag, rate);
  const Fill fill = wall.with([&](WallTime& w) -> Fill {
    const auto base = static_cast<uint64_t>(w.usual_lag());
    const uint64_t target = wall_now > base ? wall_now - base : 0;
    if (w.settled || w.appended + allowed >= target) return {};
    return fill_to(w, target);
  });
  if (fill.count > 0) append({}, fill);
  return fill.count;
}

void Track::starts_at(platform::Instant start) {
  const uint64_t target = wall_samples(start);
  const Fill fill = wall.with([&](WallTime& w) -> Fill {
    if (w.settled || w.appended > 0) return {};
    Fill known = fill_to(w, target);
    w.filled.reset();  // nothing was there: no sound can take its place
    return known;
  });
  if (fill.count > 0) append({}, fill);
}

void Track::note_gap(platform::Instant now) {
  wall.with([&](WallTime& w) {
    if (w.settled || w.shortfall) return;
    // Its size is what the next push finds; until then nothing shrank.
    const uint64_t unknown = std::numeric_limits<uint64_t>::max();
    w.shortfall = Shortfall{0, unknown, unknown, now};
    w.follow.window.reset();
  });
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

std::optional<Raw> Track::take(std::optional<uint64_t> upto) {
  // The next piece will be about as long as this one. Its room is made
  // before the lock, so that the audio threads neither wait for the
  // allocation nor grow the buffer, copying it, step by step.
  const size_t held = samples.with([](const std::vector<float>& buffer) { return buffer.size(); });
  std::vector<float> drained_now;
  drained_now.reserve(held + held / 4);
  samples.with([&](std::vector<float>& buffer) {
    const uint64_t first = drained.load(std::memory_order_relaxed);
    const uint64_t count =
        upto ? std::min<uint64_t>(*upto > first ? *upto - first : 0, buffer.size()) : buffer.size();
    if (count == buffer.size()) {
      buffer.swap(drained_now);
    } else {
      // What lies beyond the place stays, at the front of the buffer.
      const auto split = buffer.begin() + static_cast<ptrdiff_t>(count);
      drained_now.assign(buffer.begin(), split);
      buffer.erase(buffer.begin(), split);
    }
    drained.store(first + count, std::memory_order_relaxed);
  });
  const uint64_t n = drained_now.size();
  // The counter moves on even for an empty take; the 48 kHz counts give the
  // timestamps so that they never drift with the rounding of the 16 kHz length.
  const uint64_t before = taken.with([&](uint64_t& count) {
    uint64_t was = count;
    count = was + n;
    return was;
  });
  if (n == 0) return std::nullopt;

  Raw raw;
  raw.samples = resample(drained_now, rate, TAKE_RATE);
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

std::vector<float> resample_on(std::span<const float> x, uint32_t from, uint32_t to,
                               double correction, Track::Carry& carry) {
  const size_t n = x.size();
  if (n == 0) return {};
  if (carry.rate != from) carry = Track::Carry{from, 0.0};
  // An output sample falls at place p of the block; it is a + (b - a) * t
  // between its two neighbours, the last one held, as `resample` does it.
  // Outputs go on up to the block's end; where the next one falls is
  // carried to the next block.
  auto at = [&](size_t j, float t) {
    const float a = x[std::min(j, n - 1)];
    const float b = x[std::min(j + 1, n - 1)];
    return a + (b - a) * t;
  };
  std::vector<float> out;
  if (correction == 0.0) {
    // Uncorrected, places are whole counts of 1/to of an input sample:
    // exact, so that a block of a whole number of outputs gives exactly
    // that many.
    const auto phase = static_cast<uint64_t>(std::llround(carry.pos * to));
    const uint64_t span = static_cast<uint64_t>(n) * to;
    const uint64_t m = phase >= span ? 0 : (span - phase + from - 1) / from;
    out.resize(static_cast<size_t>(m));
    // The place moves on by from / to a sample: whole samples and a
    // remainder in 1/to, without a division per sample.
    const double unit = 1.0 / static_cast<double>(to);
    uint64_t j = phase / to, rest = phase % to;
    const uint64_t whole = from / to, part = from % to;
    for (uint64_t i = 0; i < m; ++i) {
      out[i] = at(static_cast<size_t>(j), static_cast<float>(static_cast<double>(rest) * unit));
      j += whole;
      rest += part;
      if (rest >= to) {
        rest -= to;
        ++j;
      }
    }
    carry.pos = static_cast<double>(phase + m * from - span) / static_cast<double>(to);
    return out;
  }
  // Corrected: each place is worked out from the block's start, so that no
  // error adds up along the block.
  const double step = static_cast<double>(from) / (static_cast<double>(to) * (1.0 + correction));
  const double end = static_cast<double>(n);
  const double first = carry.pos;
  size_t m = first < end ? static_cast<size_t>(std::ceil((end - first) / step)) : 0;
  while (m > 0 && first + static_cast<double>(m - 1) * step >= end) --m;
  while (first + static_cast<double>(m) * step < end) ++m;
  out.resize(m);
  for (size_t i = 0; i < m; ++i) {
    const double p = first + static_cast<double>(i) * step;
    const auto j = static_cast<size_t>(p);
    out[i] = at(j, static_cast<float>(p - static_cast<double>(j)));
  }
  carry.pos = first + static_cast<double>(m) * step - end;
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
