/* SPDX-License-Identifier: MIT */
// The loop bound to a thread's run loop (loop_ui and loop_io).
//
// Owned by counted references (gy_loop_create hands the host one). Any thread
// may submit, stop, make timers and take or drop references; run and run_once
// belong to the loop's thread, which also runs every task and timer callback.
// Tasks run in submission order (platform/post_queue.h: a submit claims its
// slot with one atomic add, no lock), in batches of what was claimed when the
// perform began; only the submission that finds no perform due (the loop found
// nothing claimed after its last batch) signals the source and wakes the run
// loop.
// A run nested in a task (run, run_once or the host's run of the thread's
// run loop, called from it) serves tasks too: its perform goes on with the
// batch where the task was taken from, then with what came since, so every
// task runs once, in submission order.
//
// Destruction, on whichever thread drops the last reference:
// - on the loop's thread: at once (a perform stops walking its batch);
// - elsewhere, for a ui loop: by a task queued to the loop's thread, which
//   keeps the loop if its thread took a new reference meanwhile (should the
//   thread end first, its end destroys the loop; if it has ended, the
//   releasing thread does);
// - elsewhere, for an io loop: at once if no perform of the loop's source is
//   running, which clears the thread's current-loop slot while that thread
//   lives; otherwise the performing thread destroys it right after the
//   perform, as a ui loop's queued task would. The releasing thread never
//   waits for the loop's thread.
// Nothing of the loop is touched after it is destroyed: its timers hold it
// weakly, its source is invalidated first, pending tasks are released unrun.
// Once the loop's thread has ended, nothing will run its tasks: those queued
// then and every one submitted later are released unrun at once.
#pragma once

#include <atomic>
#include <utility>

#include "core/gy_loop.h"
#include "linux/run_loop.h"
#include "platform/fork_guard.h"
#include "platform/post_queue.h"

namespace gyre {

class loop_apple final : public gy_loop, public platform::fork_link {
 public:
  // Ownership: none taken. A new loop bound to the calling thread's run loop,
  // count 0; the thread's current loop slot names it (uncounted) when this
  // returns, and the first reference the caller takes keeps it. Null with
  // errno, making nothing, when the thread's run loop cannot be made. With
  // loop_debug: asserts that a ui loop is made on the main thread, logs an io
  // loop made there.
  static gy_loop* create_loop(int flags);

  void submit(gy_task* task) override;
  void submit_and_release(stdext::ref_count_ptr<gy_loop> self, gy_task* task) override;
  // Keep fn, arg (and drop) inline in the queue's slot: no allocation per post.
  void submit_function(void (*fn)(void*), void* arg) override;
  void submit_function_or_drop(void (*fn)(void*), void* arg, void (*drop)(void*)) override;
  // Runs the calling thread's run loop until stop(); returns stop's code. Any
  // exception from a task or timer callback propagates; the loop stays usable.
  int run() override;
  // One pass over what is ready, without waiting; returns 0. A task submitted
  // during the pass runs in a later one.
  int run_once() override;
  void stop(int code) override;
  gy_timer* create_timer() override;
  gy_file* create_file(const char* path, int flags) override;
  int flag() override { return flags_; }
  void set_callback_context(callback_context_hook) override {}
  // The run loop's epoll set, level-triggered: callbacks inside its pass.
  watch_port* watches() noexcept override { return watches_.get(); }
  std::chrono::nanoseconds hot_pace() const noexcept override;
  // On a one-shot run-loop timer holding the task's reference.
  void submit_at(gy_task* task, stdext::steady_clock::time_point when) override;

  // Binds a platform timer, unscheduled, to this loop's run loop, in the
  // common modes. Any thread.
  void bind_timer(platform::embedded_timer* timer) { run_loop_->bind_timer(timer); }

 private:
  explicit loop_apple(int flags);
  ~loop_apple() override;

  void on_final_destroy() noexcept override;
  static void on_perform(void* info);
  // Signals the forking thread's loop again when a perform was due at the fork.
  static void after_fork_in_child(loop_apple& loop) noexcept;
  static void destroy_loop(void* loop);
  // The thread has ended: what is queued and what comes later is released
  // unrun, at once.
  static void on_thread_end(void* info);
  // Clears the loop's thread's slot if it still names this loop.
  void clear_slot() noexcept;

  // A pending task: a gy_task the loop holds a reference on, or a function
  // posted with gy_loop_submit(_or_drop), kept inline so that the loop's
  // thread reads contiguous segments. Destroyed unrun, it calls its drop.
  struct pending_task {
    // A task object travels as its reference in `arg`, marked by `fn`: three
    // words, so that a queue slot with its state word takes 32 bytes.
    explicit pending_task(gy_task* t) noexcept : fn(&task_object), arg(stdext::ref_count_ptr<gy_task>(t).detach()) {}
    pending_task(void (*fn_)(void*), void* arg_, void (*drop_fn)(void*) = nullptr) noexcept
        : fn(fn_), arg(arg_), drop(drop_fn) {}
    pending_task(pending_task&& other) noexcept
        : fn(other.fn), arg(std::exchange(other.arg, nullptr)), drop(std::exchange(other.drop, nullptr)) {}
    pending_task& operator=(pending_task&&) = delete;
    ~pending_task() { reset(); }

    // The task object, or null for a function.
    gy_task* task() const noexcept { return fn == &task_object ? static_cast<gy_task*>(arg) : nullptr; }
    // Lets the task object go, or calls the function's drop.
    void reset() noexcept {
      if (gy_task* const t = task()) {
        stdext::ref_count_ptr<gy_task>(t, stdext::ref_count_ptr<gy_task>::adopt).reset();
      } else if (drop != nullptr) {
        drop(arg);
      }
      arg = nullptr;
      drop = nullptr;
    }
    // Never called: it only marks a task object.
    static void task_object(void*) noexcept {}

    void (*fn)(void*);
    void* arg;
    void (*drop)(void*) = nullptr;  // with a function: cleared just before it runs
  };
  using task_queue = platform::post_queue<pending_task>;

  // `pin`, when given, is the submitter's reference, given back before the
  // task can run unless it is the last one.
  void enqueue(pending_task&& entry, stdext::ref_count_ptr<gy_loop>* pin = nullptr);
  // Clears perform_due_ unless a task is queued or left in the batch in
  // flight, in which case the source is signalled for another perform.
  // Loop's thread.
  void ask_for_perform_if_due();
  // The run loop starts a run nested in one of our performs.
  static void on_nested_run(void* info);

  // Whether a perform is due: set by the submit that finds it clear (which
  // signals the source), cleared by a perform that finds nothing claimed
  // after its batch. A submit claims its slot before it reads this and the
  // perform clears it before it looks at the claims, so one of them always
  // sees the other. Read by every submit, written only at those moments.
  alignas(64) std::atomic<bool> perform_due_{false};
  std::atomic<bool> told_gone_{false};  // the loop_debug line about later submits is written
  // Every run-loop loop, whose queue a forked child must find unlocked (fork_guard.h).
  static auto& peers();
  static const bool peers_made_;
  alignas(64) std::atomic<int> exit_code_{0};
  const stdext::ref_count_ptr<platform::run_loop> run_loop_;
  const stdext::ref_count_ptr<platform::run_loop_source> source_;
  const stdext::ref_count_ptr<watch_port> watches_;
  const int flags_;
  // The creating thread's current-loop slot; cleared off that thread only
  // under run_loop_->with_thread_alive.
  std::atomic<gy_loop*>* slot_ = nullptr;  // set once, by the constructor
  // Last, so destroyed first: its destruction waits for a submitter that
  // gave its reference back before placing its task, which reads the members
  // above until then.
  task_queue pending_;
};

}  // namespace gyre
