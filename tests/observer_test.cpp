// SPDX-License-Identifier: MIT
// Observers and the dispatch of submitted tasks, on a loop that runs its
// tasks only when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "davevar.h"
#include "test_util.h"

namespace {

using testing_util::allocations;
using testing_util::manual_loop;

// Records every observer call as text, e.g. "A before 0" or "B after ctx=A".
struct journal {
  std::vector<std::string> entries;
  // No lock guards the vector, so entries must come from one thread at a time.
  void add(std::string s) { entries.push_back(std::move(s)); }
};

// Its address is what the observer functions get as their data, so it must stay in place, and its
// journal with it, for as long as the loop may still call a registration made from it.
struct named_observer {
  const char* name;
  journal* log;
  gy_loop_observer record() {
    return gy_loop_observer{
        [](const gy_callback_info* info, void* data) -> void* {
          auto* self = static_cast<named_observer*>(data);
          // The text carries the kind as a number and only whether a handle is set, so a plain
          // submitted task seen by A reads "A before 0 null".
          self->log->add(std::string(self->name) + " before " + std::to_string(info->kind) +
                         (info->handle ? " handle" : " null"));
          // The name doubles as the context: the after-callback prints whatever context it is
          // given, so a mix-up between two observers would show as "B after ctx=A". The const is
          // cast off only to fit the void* return type; the name is never written to.
          return const_cast<char*>(self->name);
        },
        [](const gy_callback_info*, void* context, void* data) {
          auto* self = static_cast<named_observer*>(data);
          self->log->add(std::string(self->name) + " after ctx=" + static_cast<const char*>(context));
        },
        this};
  }
};

// Each test gets a loop and a journal of its own. Nothing submitted runs until the test calls
// run_pending, so registrations and submissions can be set up in a fixed order first.
struct Observers : ::testing::Test {
  stdext::ref_count_ptr<manual_loop> loop{new manual_loop};
  gy_loop_opaque* handle() { return loop->opaque(); }
  journal log;

  void submit(void (*fn)(void*), void* arg) { gy_loop_submit(handle(), fn, arg); }
  // Static, so that it converts to the plain function pointer gy_loop_submit takes; the journal
  // therefore comes in as the task's argument.
  static void note(void* j) { static_cast<journal*>(j)->add("task"); }
};

TEST_F(Observers, BeforeInOrderAfterInReverseEachWithItsContext) {
  named_observer a{"A", &log}, b{"B", &log};
  const gy_loop_observer ra = a.record(), rb = b.record();
  gy_loop_add_observer(handle(), &ra);
  gy_loop_add_observer(handle(), &rb);
  submit(note, &log);
  loop->run_pending();
  // The pairs nest like scopes: A registered first, so its before opens the dispatch and its after
  // closes it.
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"A before 0 null", "B before 0 null", "task", "B after ctx=B", "A after ctx=A"}));
}

TEST_F(Observers, RecordDescribesTheTask) {
  // The observer's functions are plain function pointers and cannot capture, so what they record
  // goes to a static.
  static gy_callback_info seen;
  static void (*fn)(void*) = [](void*) {};
  gy_loop_observer o{[](const gy_callback_info* info, void*) -> void* {
                       // The whole record is copied, so the checks can read it after the dispatch
                       // is over.
                       seen = *info;
                       return nullptr;
                     },
                     nullptr, nullptr};
  gy_loop_add_observer(handle(), &o);
  submit(fn, nullptr);
  loop->run_pending();
  EXPECT_EQ(seen.kind, gy_callback_task);
  EXPECT_EQ(seen.loop, handle());
  EXPECT_EQ(seen.handle, nullptr);
  // The record holds the callback as a void (*)() whatever its real signature, so the submitted
  // pointer is cast to that type to compare the two.
  EXPECT_EQ(seen.callback, reinterpret_cast<void (*)()>(fn));
}

TEST_F(Observers, NullFunctionsAndNullRecord) {
  // Starts as a non-null marker that is never dereferenced: finding null afterwards proves both
  // that the after function ran and that a missing before function yields a null context.
  static void* context_seen = reinterpret_cast<void*>(1);
  gy_loop_observer after_only{nullptr, [](const gy_callback_info*, void* c, void*) { context_seen = c; }, nullptr};
  gy_loop_observer nothing{nullptr, nullptr, nullptr};
  EXPECT_EQ(gy_loop_add_observer(handle(), nullptr), nullptr);
  EXPECT_EQ(loop->dispatcher().observer_count(), 0u);
  // A record with two null functions still counts as a registration, unlike a null record, so the
  // count below is 2.
  gy_loop_add_observer(handle(), &nothing);
  gy_loop_add_observer(handle(), &after_only);
  EXPECT_EQ(loop->dispatcher().observer_count(), 2u);
  submit(note, &log);
  loop->run_pending();
  EXPECT_EQ(context_seen, nullptr);
  EXPECT_EQ(log.entries, std::vector<std::string>{"task"});
}

TEST_F(Observers, RemovalIsIdempotentAndIgnoresForeignHandles) {
  named_observer a{"A", &log};
  const gy_loop_observer ra = a.record();
  gy_observer_handle_opaque* h = gy_loop_add_observer(handle(), &ra);
  stdext::ref_count_ptr<manual_loop> other(new manual_loop);
  // The same record on another loop: the two handles differ only in the loop they belong to, and
  // removing this one through the wrong loop must leave both registrations alone.
  gy_observer_handle_opaque* foreign = gy_loop_add_observer(other->opaque(), &ra);

  gy_loop_remove_observer(handle(), nullptr);
  gy_loop_remove_observer(handle(), foreign);
  EXPECT_EQ(loop->dispatcher().observer_count(), 1u);
  gy_loop_remove_observer(handle(), h);
  gy_loop_remove_observer(handle(), h);  // h is gone now: compared, never read
  EXPECT_EQ(loop->dispatcher().observer_count(), 0u);
  EXPECT_EQ(other->dispatcher().observer_count(), 1u);
  submit(note, &log);
  loop->run_pending();
  EXPECT_EQ(log.entries, std::vector<std::string>{"task"});

  // A later registration often lands where a removed one lived; its handle
  // still differs, and removing the old handles again leaves it registered.
  std::vector<gy_observer_handle_opaque*> removed{h};
  // With h this makes 101 stale handles, each tried against the later registration below.
  for (int i = 0; i < 100; ++i) {
    removed.push_back(gy_loop_add_observer(handle(), &ra));
    gy_loop_remove_observer(handle(), removed.back());
  }
  named_observer b{"B", &log};
  const gy_loop_observer rb = b.record();
  gy_observer_handle_opaque* later = gy_loop_add_observer(handle(), &rb);
  for (gy_observer_handle_opaque* old : removed) {
    EXPECT_NE(old, later);
    gy_loop_remove_observer(handle(), old);
  }
  EXPECT_EQ(loop->dispatcher().observer_count(), 1u);
  gy_loop_remove_observer(handle(), later);
}

// An observer that removes itself from its before-callback still gets its
// after-callback in that dispatch, and is never called again.
TEST_F(Observers, SelfRemovalDuringBefore) {
  struct self_remover {
    gy_loop_opaque* loop;
    gy_observer_handle_opaque* handle = nullptr;
    journal* log;
  } me{handle(), nullptr, &log};
  gy_loop_observer o{
      [](const gy_callback_info*, void* data) -> void* {
        auto* s = static_cast<self_remover*>(data);
        s->log->add("before");
        gy_loop_remove_observer(s->loop, s->handle);
        return nullptr;
      },
      [](const gy_callback_info*, void*, void* data) { static_cast<self_remover*>(data)->log->add("after"); }, &me};
  // The before-callback reads me.handle to remove itself, so the handle must be stored before
  // run_pending starts the first dispatch.
  me.handle = gy_loop_add_observer(handle(), &o);
  submit(note, &log);
  submit(note, &log);
  loop->run_pending();
  // The first task gets the full before and after pair although the removal came in between; the
  // second finds no observer and leaves only "task".
  EXPECT_EQ(log.entries, (std::vector<std::string>{"before", "task", "after", "task"}));
}

// A throw from the before-callback, the callback or the after-callback skips
// the rest of that dispatch, releases the snapshot, and reaches the caller.
TEST_F(Observers, ExceptionsSkipTheRestAndPropagate) {
  // The values 0, 1 and 2 also index the rows of the expected table below, so the two orders must
  // match.
  enum where { in_before, in_task, in_after };
  struct state {
    where thrower;
    journal* log;
  };
  for (where w : {in_before, in_task, in_after}) {
    journal j;
    state s{w, &j};
    // Declared after the state and the journal, so this reference is dropped before they go; the
    // second observer is still registered then and points to the state.
    stdext::ref_count_ptr<manual_loop> l(new manual_loop);
    gy_loop_observer first{
        [](const gy_callback_info*, void* d) -> void* {
          static_cast<state*>(d)->log->add("first before");
          return nullptr;
        },
        [](const gy_callback_info*, void*, void* d) { static_cast<state*>(d)->log->add("first after"); }, &s};
    gy_loop_observer second{[](const gy_callback_info*, void* d) -> void* {
                              auto* st = static_cast<state*>(d);
                              st->log->add("second before");
                              // Each function logs before it throws, so the journal shows the
                              // throwing step as its last entry.
                              if (st->thrower == in_before) throw std::runtime_error("before");
                              return nullptr;
                            },
                            [](const gy_callback_info*, void*, void* d) {
                              auto* st = static_cast<state*>(d);
                              st->log->add("second after");
                              if (st->thrower == in_after) throw std::runtime_error("after");
                            },
                            &s};
    gy_observer_handle_opaque* h1 = gy_loop_add_observer(l->opaque(), &first);
    gy_loop_add_observer(l->opaque(), &second);
    gy_loop_submit(
        l->opaque(),
        [](void* d) {
          auto* st = static_cast<state*>(d);
          st->log->add("task");
          if (st->thrower == in_task) throw std::runtime_error("task");
        },
        &s);
    EXPECT_THROW(l->run_pending(), std::runtime_error);
    // No row has "first after": afters run in reverse, so even when the second observer's after
    // throws, the first one's turn has not yet come.
    const std::vector<std::vector<std::string>> expected = {{"first before", "second before"},
                                                            {"first before", "second before", "task"},
                                                            {"first before", "second before", "task", "second after"}};
    EXPECT_EQ(j.entries, expected[w]) << "thrower " << w;
    // The snapshot's references were released: removal destroys the handle
    // at once (ASan would catch a leak or a late use).
    gy_loop_remove_observer(l->opaque(), h1);
    EXPECT_EQ(l->dispatcher().observer_count(), 1u);
  }
}

TEST_F(Observers, NoObserverDispatchAllocatesNothing) {
  static long during = -1;
  submit([](void*) { during = allocations; }, nullptr);
  // Read after the submit, so that what queueing the task allocates is not counted. The value seen
  // inside the task covers the way to it, the one read after run_pending the way back.
  const long before = allocations;
  loop->run_pending();
  // run_pending's own batch vector is empty-swapped: no allocation either.
  EXPECT_EQ(during, before);
  EXPECT_EQ(allocations, before);

  gy_loop_set_callback_context(handle(), [](void (*)(void*), void*) { std::abort(); });
  gy_loop_set_callback_context(handle(), nullptr);
  static int ran = 0;
  submit([](void*) { ++ran; }, nullptr);
  loop->run_pending();
  EXPECT_EQ(ran, 1);  // the hook is accepted and never called
}

// Registration and removal from other threads while the loop dispatches: every
// dispatch calls each observer's after exactly when it called its before.
TEST_F(Observers, ConcurrentRegistrationDuringDispatches) {
  struct tally {
    std::atomic<long> before{0}, after{0};
  } t;
  gy_loop_observer o{[](const gy_callback_info*, void* d) -> void* {
                       static_cast<tally*>(d)->before.fetch_add(1);
                       // The context is the data pointer itself, so the after function can check
                       // that it got its own back.
                       return d;
                     },
                     [](const gy_callback_info*, void* c, void* d) {
                       EXPECT_EQ(c, d);
                       static_cast<tally*>(d)->after.fetch_add(1);
                     },
                     &t};
  std::atomic<bool> done{false};
  std::vector<std::thread> churners;
  for (int i = 0; i < 3; ++i) {
    churners.emplace_back([&] {
      while (!done.load()) {
        // All three threads register the same record, so up to three registrations may feed the
        // one tally at once.
        gy_observer_handle_opaque* h = gy_loop_add_observer(handle(), &o);
        std::this_thread::yield();
        // Each pass removes what it added before it looks at the flag again, so no registration is
        // left once the threads are joined.
        gy_loop_remove_observer(handle(), h);
      }
    });
  }
  static std::atomic<long> ran{0};
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < 10; ++i) submit([](void*) { ran.fetch_add(1); }, nullptr);
    loop->run_pending();
  }
  // The threads loop until this is set, so it must come before the joins. They use the locals by
  // reference, so the joins must come before the test returns.
  done.store(true);
  for (auto& c : churners) c.join();
  // 2000 rounds of 10 tasks: none is lost or run twice while the observer list changes.
  EXPECT_EQ(ran.load(), 20000);
  // How many dispatches met an observer depends on timing, so only the equality of the two totals
  // is checked, once no thread can change them.
  EXPECT_EQ(t.before.load(), t.after.load());
  EXPECT_EQ(loop->dispatcher().observer_count(), 0u);
}

}  // namespace
