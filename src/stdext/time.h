/* SPDX-License-Identifier: MIT */
// Time and schedules on the monotonic clock: every conversion saturates
// instead of wrapping, so a huge timeout means "never" rather than "at once".
// Used by the run loop, the loops' timers and the dispatch facility.
#pragma once

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>

namespace stdext {

using steady_clock = std::chrono::steady_clock;

inline constexpr uint64_t ns_per_ms = 1'000'000;

// Milliseconds to nanoseconds; false when the product leaves int64_t.
constexpr bool ms_to_ns(unsigned long long ms, int64_t& ns) noexcept {
  if (ms > static_cast<unsigned long long>(INT64_MAX) / ns_per_ms) return false;
  ns = static_cast<int64_t>(ms * ns_per_ms);
  return true;
}

// Milliseconds as a duration of the clock, saturating at its maximum.
constexpr steady_clock::duration from_ms(unsigned long long ms) noexcept {
  constexpr auto per_ms = std::chrono::duration_cast<steady_clock::duration>(std::chrono::milliseconds(1)).count();
  if (ms > static_cast<unsigned long long>(steady_clock::duration::max().count() / per_ms)) {
    return steady_clock::duration::max();
  }
  return steady_clock::duration(static_cast<steady_clock::rep>(ms) * per_ms);
}

// t + d for d >= 0, saturating at the clock's last time point.
constexpr steady_clock::time_point saturating_add(steady_clock::time_point t, steady_clock::duration d) noexcept {
  if (d > steady_clock::time_point::max() - t) return steady_clock::time_point::max();
  return t + d;
}

// `ms` milliseconds from `start`, saturating.
constexpr steady_clock::time_point deadline_after_ms(steady_clock::time_point start, unsigned long long ms) noexcept {
  return saturating_add(start, from_ms(ms));
}

// `seconds` from `start`, rounded up to the clock's tick; `start` itself for
// a count not above 0 (or NaN).
inline steady_clock::time_point deadline_after(steady_clock::time_point start, double seconds) noexcept {
  if (!(seconds > 0)) return start;
  const double ns = std::ceil(seconds * 1e9);
  if (ns >= static_cast<double>(INT64_MAX / 2)) return steady_clock::time_point::max();
  return saturating_add(start, std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

// The schedule rule of every repeating timer: the first of
// fire_date + n * interval (n >= 1) that lies after `now`. Firings the thread
// was too busy for are skipped and the schedule keeps its phase; it saturates
// at the clock's last time point. `interval` is positive, `now` not before
// `fire_date`.
constexpr steady_clock::time_point next_firing(steady_clock::time_point fire_date, steady_clock::duration interval,
                                               steady_clock::time_point now) noexcept {
  const auto steps = (now - fire_date) / interval + 1;
  if (steps > (steady_clock::time_point::max() - fire_date) / interval) return steady_clock::time_point::max();
  return fire_date + interval * steps;
}

// The same rule on nanosecond counts; false, leaving `next` alone, when the
// next firing does not fit in 64 bits.
constexpr bool next_firing_ns(uint64_t fire_date, uint64_t interval, uint64_t now, uint64_t& next) noexcept {
  uint64_t step = 0;
  return !__builtin_mul_overflow((now - fire_date) / interval + 1, interval, &step) &&
         !__builtin_add_overflow(fire_date, step, &next);
}

// The clock's present in nanoseconds since its epoch.
inline uint64_t now_ns() noexcept {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// `base` moved by `delta` ns, kept within [1, limit].
constexpr uint64_t offset_ns(uint64_t base, int64_t delta, uint64_t limit) noexcept {
  if (delta < 0) {
    const uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
    return back >= base ? 1 : base - back;
  }
  const auto forward = static_cast<uint64_t>(delta);
  return forward >= limit - base ? limit : base + forward;
}

}  // namespace stdext
