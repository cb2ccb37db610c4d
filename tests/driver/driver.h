/* SPDX-License-Identifier: MIT */
// The random API driver: seeded (or fuzzed) sequences of C interface calls
// made from several threads at once, checked against a model of what the
// library promises.
//
// One run builds a scenario from a source of choices: a few loops (io loops
// on threads of their own, a ui loop on the main thread when the caller is
// the main thread, serial and concurrent fiber loops), a few client threads
// with a list of operations each (tasks, async posts, timer operations run on
// the loop's thread, observers, file transfers, fiber waits, references,
// descriptor and signal watches), and
// an ending (how files are closed and loops released). It runs the scenario,
// waits for it to settle, tears it down and reports the first difference
// from the model, or an empty string.
//
// What the model checks: every task runs exactly once, on its loop, in
// submission order per submitter where the loop promises order; an async
// handle never loses a post and never runs its callback after it was freed on
// the loop's thread; a timer never fires unarmed or early, and every armed
// one-shot timer fires; observers see each dispatch with a matching record
// and context, and none is called after a removal made on the loop's thread;
// every file holds the bytes written to it and reads deliver the bytes on
// disk; a fiber wait returns only after the waiter's tasks ran; a descriptor
// watch reads every byte written to its socket and a signal watch hears a
// raised SIGUSR1, on the loop, never overlapping itself nor starting after
// its stop or free returned, and the host's SIGUSR1 handler is back after the
// last; every loop is destroyed at the end.
//
// Not thread-safe itself: one run at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace driver {

// Where a scenario's choices come from.
class chooser {
 public:
  virtual ~chooser() = default;
  // A number in [0, bound), bound > 0.
  virtual uint32_t below(uint32_t bound) = 0;
  bool chance(uint32_t in, uint32_t of) { return below(of) < in; }
};

// Choices from a seed (splitmix64).
class seeded_chooser final : public chooser {
 public:
  explicit seeded_chooser(uint64_t seed) : state_(seed) {}
  uint32_t below(uint32_t bound) override;

 private:
  uint64_t state_;
};

// Choices from fuzz input, two bytes each; zeros once it runs out.
class bytes_chooser final : public chooser {
 public:
  bytes_chooser(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t below(uint32_t bound) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Runs one scenario; returns the first difference from the model, or "".
std::string run(chooser& choices);

// Convenience: the scenario of `seed`, with the seed in any difference.
std::string run_seed(uint64_t seed);

}  // namespace driver
