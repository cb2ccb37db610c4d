// SPDX-License-Identifier: MIT
#include "driver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/gy_loop.h"
#include "davevar.h"
#include "davevar_platform.h"
#include "stress/stress_util.h"
#include "test_util.h"

namespace driver {

// Advances the state by a constant and mixes a copy of it with shifts and multiplications, so the
// sequence depends on nothing but the seed and a failing seed can be run again. The result lies in
// 0 to bound - 1; bound must not be 0, as it is the divisor.
uint32_t seeded_chooser::below(uint32_t bound) {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<uint32_t>(z % bound);
}

// Takes two bytes of the input, high byte first, and reduces them: bytes 01 02 with bound 48 give
// 258 % 48 = 18. Past the end of the input zeros stand in, so a choice there is 0 and a short
// input still yields a complete plan. Two bytes reach 65535, which is just enough for the largest
// bound make_plan asks for, 1 << 16.
uint32_t bytes_chooser::below(uint32_t bound) {
  uint32_t v = 0;
  for (int i = 0; i < 2; ++i, ++at_) v = (v << 8) | (at_ < size_ ? data_[at_] : 0);
  return v % bound;
}

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

using stress::thread_id;

// make_plan casts a draw below 4 to this type, so the values must stay contiguous from 0 and a new
// kind needs a larger bound there.
enum class loop_kind { io, ui, serial, concurrent };
const char* kind_name(loop_kind k) {
  switch (k) {
    case loop_kind::io:
      return "io";
    case loop_kind::ui:
      return "ui";
    case loop_kind::serial:
      return "serial";
    case loop_kind::concurrent:
      return "concurrent";
  }
  return "?";
}

// ---- The plan: everything random is chosen before anything runs. ----------

enum class op_kind {
  submit,
  post,
  private_async,
  timer,
  add_observer,
  remove_observer,
  remove_observer_on_loop,
  async_pwrite,
  sync_pwrite,
  async_pread,
  sync_pread,
  file_query,
  fiber_wait,
  refs,
  own_loop,
  watch,
  signal,
  pause,
  // Serves as the bound when make_plan draws a kind, so it must stay last. It is not drawn itself.
  count
};

// a, b and c are raw draws from 0 to 65535. What they mean depends on the kind: run_op and
// timer_action reduce them with modulo and shifts to counts, indexes and variants.
struct op {
  op_kind kind;
  int loop;
  uint32_t a, b, c;
};

struct loop_plan {
  loop_kind kind;
  int asyncs;
  int timers;
  int observers;
  bool file;
  int close_mode;            // 0: after all completions; 1, 2: racing them (see conduct)
  bool last_ref_off_thread;  // io: the conductor drops the last reference
  bool host_driven;          // ui: the main thread runs its run loop itself, not gy_loop_run
  int dwell_us;              // how long async callbacks and some tasks stay busy
};

struct plan {
  std::vector<loop_plan> loops;
  std::vector<std::vector<op>> clients;
  // Sums up the plan for the failure message: the loops with their settings, but for the clients
  // just the number of operations. The operations themselves come back by running the same seed or
  // bytes again.
  std::string describe() const {
    std::ostringstream out;
    out << "loops:";
    for (const auto& l : loops) {
      out << " " << kind_name(l.kind) << "(asyncs " << l.asyncs << ", timers " << l.timers << ", observers "
          << l.observers << ", dwell " << l.dwell_us << " us" << (l.file ? ", file" : "")
          << (l.close_mode ? ", racing close" : "") << (l.last_ref_off_thread ? ", released off-thread" : "")
          << (l.host_driven ? ", host-driven" : "") << ")";
    }
    out << "; clients:";
    for (const auto& c : clients) out << " " << c.size() << " ops";
    return out.str();
  }
};

// The order of the draws defines the scenario, so adding, removing or moving one changes what an
// existing seed or input produces. Some draws are skipped depending on the kind, which shifts the
// ones after them. An empty bytes_chooser gives one io loop and one client with no operations.
plan make_plan(chooser& ch, bool main_thread) {
  plan p;
  const int loops = 1 + static_cast<int>(ch.below(3));
  bool have_ui = false;
  for (int i = 0; i < loops; ++i) {
    loop_plan l{};
    l.kind = static_cast<loop_kind>(ch.below(4));
    // There is at most one ui loop, and none unless the run is on the main thread, because run()
    // drives that loop from its own thread. A surplus ui draw becomes an io loop.
    if (l.kind == loop_kind::ui && (have_ui || !main_thread)) l.kind = loop_kind::io;
    have_ui |= l.kind == loop_kind::ui;
    l.asyncs = static_cast<int>(ch.below(3));
    // A concurrent loop gets no timers: the plain fields of timer_model are changed in callbacks
    // without a lock, which needs a loop whose callbacks do not overlap.
    l.timers = l.kind == loop_kind::concurrent ? 0 : static_cast<int>(ch.below(4));
    l.observers = static_cast<int>(ch.below(3));
    l.file = ch.chance(1, 2);
    l.close_mode = static_cast<int>(ch.below(3));
    l.last_ref_off_thread = l.kind == loop_kind::io && ch.chance(1, 2);
    l.host_driven = l.kind == loop_kind::ui && ch.chance(1, 2);
    // Zero stands twice, so about two loops in five have callbacks that return without delay.
    static constexpr int dwells[] = {0, 0, 2, 20, 100};
    l.dwell_us = dwells[ch.below(5)];
    p.loops.push_back(l);
  }
  const int clients = 1 + static_cast<int>(ch.below(3));
  for (int c = 0; c < clients; ++c) {
    std::vector<op> ops(ch.below(48));
    for (auto& o : ops) {
      o.kind = static_cast<op_kind>(ch.below(static_cast<uint32_t>(op_kind::count)));
      o.loop = static_cast<int>(ch.below(static_cast<uint32_t>(loops)));
      o.a = ch.below(1 << 16);
      o.b = ch.below(1 << 16);
      o.c = ch.below(1 << 16);
    }
    p.clients.push_back(std::move(ops));
  }
  return p;
}

// ---- The model --------------------------------------------------------------

struct scenario;
struct loop_model;

using stress::lifetime_probe;

enum class action { none, timer, remove_observer, post_then_free, drain_timers, free_timers, close_file };

// The record of one submitted task, passed to the library as the task's argument. It stays in the
// submitter's deque until the scenario ends, so the checks can read it after the task has run. seq
// counts from 0 for each pair of submitter and loop.
struct task_rec {
  loop_model* lm;
  int submitter;
  long seq;
  action what = action::none;
  void* target = nullptr;
  uint32_t a = 0, b = 0;
  int dwell_us = 0;
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
};

// Keeps a callback busy: races with other threads get room to happen.
void dwell(int us) {
  if (us == 0) return;
  const auto until = clock_type::now() + std::chrono::microseconds(us);
  // Spins because a sleep of a few microseconds would often last far longer, and because a busy
  // callback keeps its thread occupied.
  while (clock_type::now() < until) {
  }
}

// produced counts posts and seen is the highest produced value a callback has observed. Several
// posts may fold into one call, so the driver waits for seen to reach produced and does not
// compare the number of calls.
struct async_model {
  loop_model* lm;
  gy_async_opaque* handle = nullptr;
  int dwell_us = 0;
  std::atomic<long> produced{0}, seen{0}, calls{0};
  std::atomic<bool> freed{false};
};

// posts needs no atomic: the client sets it, the callback does not read it, and the conductor
// looks at it after the client thread was joined.
struct private_async {
  loop_model* lm;
  long posts = 0;
  std::atomic<long> calls{0};
};

// A descriptor or signal watch a client makes, feeds and ends. `ended` is
// set once its stop or free has returned on the client: no callback may
// start after that.
struct watch_model {
  loop_model* lm;
  int fd[2] = {-1, -1};        // a descriptor watch's socket pair, watched at fd[0]
  std::atomic<long> heard{0};  // bytes read, or signals heard
  std::atomic<int> inside{0};  // its callbacks running
  std::atomic<bool> ended{false};
  // A request to the callback to free its own watch; freed_inside answers once that free has
  // returned.
  std::atomic<bool> free_inside{false};
  std::atomic<bool> freed_inside{false};
};

// start, timeout, repeat and fires together give the earliest time at which the next firing is
// allowed. timer is null before the first use and after a free, and timer_action then makes a new
// one.
struct timer_model {
  loop_model* lm;
  gy_timer_opaque* timer = nullptr;
  // Touched only on the loop's thread (or its serial queue).
  bool armed = false, repeating = false, free_in_callback = false, restart_in_callback = false;
  clock_type::time_point start;
  unsigned long long timeout = 0, repeat = 0;
  long fires = 0;
};

struct observer_model {
  loop_model* lm;
  int variant;  // 0: before and after, 1: after only, 2: before only
  gy_observer_handle_opaque* handle = nullptr;
  std::atomic<long> befores{0}, afters{0};
  bool removed = false;  // by whoever owns it
  bool dead = false;     // removed on the loop's thread: no dispatch may call it now
};

// What before_cb saw of a dispatch, allocated there and handed through the library to after_cb,
// which compares it with its own record and deletes it.
struct context {
  observer_model* om;
  gy_callback_kind kind;
  void* handle;
  void (*callback)();
};

// The first 4096 bytes of a test file hold a fixed pattern that is read but not written again.
// Writes go to 64-byte slots behind it, slot 2 at 4096 + 2 * 64 = 4224, so reads and writes do not
// overlap and the expected bytes do not depend on timing.
constexpr long long slot_base = 4096;
constexpr size_t slot_size = 64;
// Since 131 is odd, the values repeat only after 256 positions, so bytes read from an offset that
// is wrong by less than that do not match. Positions 0, 1 and 2 give 7, 138 and 13.
char pattern_at(long long pos) { return static_cast<char>((pos * 131 + 7) & 0xff); }
char slot_fill(long slot) { return static_cast<char>((slot * 37 + 11) & 0xff); }

// Owns the bytes of one read or write and must outlive it, so it stays in the client's deque.
// buf.data points back to this record, which is how file_cb finds it.
struct transfer {
  loop_model* lm;
  bool write;
  long long pos;
  std::vector<char> bytes;
  gy_buf_t buf{};
  std::atomic<int> completions{0};
};

struct file_model {
  std::string path;
  gy_file_opaque* file = nullptr;
  // These count asynchronous transfers; a synchronous one reports its result to the caller
  // directly.
  std::atomic<long> issued{0}, completed{0};
  // Set on the loop's thread of an ordered loop right after gy_file_close
  // returned there: no completion may run after it.
  std::atomic<bool> closed_on_loop{false};
  bool closed = false, verified = false;
  // fetch_add gives a write its own slot even when several clients write to the same file, so the
  // final content is known whatever order the writes finish in.
  std::atomic<long> next_slot{0};
  std::mutex mutex;
  std::map<long, char> written;  // slot -> fill byte
};

// Shared by the loop's callbacks, the clients and the conductor. What several threads touch at
// once is atomic or under a mutex; the plain fields are set up before the clients start or belong
// to the loop's own callbacks.
struct loop_model {
  scenario* s;
  int index;
  loop_kind kind;
  int flags = 0;
  gy_loop_opaque* loop = nullptr;
  long thread = 0;  // io and ui
  std::thread runner;
  lifetime_probe probe;
  std::atomic<bool> created{false};
  std::atomic<bool> returned{false};  // io: the thread left gy_loop_run and released
  std::atomic<bool> conductor_released{false};
  // Keeps the io thread from giving up its reference while the conductor is still inside
  // gy_loop_stop.
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> host_done{false};  // ui, host-driven: the conductor is done with it
  // submitted is raised before a task is handed over and ran as the last step of its callback, so
  // equal counts mean that no task is queued or still using the model.
  std::atomic<long> submitted{0}, ran{0};
  std::vector<long> next_seq;  // per submitter; on the loop's thread only
  std::atomic<int> inside{0};
  std::vector<std::unique_ptr<async_model>> asyncs;
  std::vector<std::unique_ptr<timer_model>> timers;
  // One-shot timers that are armed and have not fired. The conductor waits for 0 before it frees
  // the timers, so a one-shot that is lost shows up as a timeout.
  std::atomic<long> armed_one_shots{0};
  std::mutex observers_mutex;
  // A deque because the library holds pointers to the elements as callback data, and emplace_back
  // on a deque does not move them. The mutex guards the growth, as several clients may add
  // observers to one loop.
  std::deque<observer_model> observers;
  std::unique_ptr<file_model> file;
  int close_mode = 0;
  bool last_ref_off_thread = false;
  int dwell_us = 0;  // how long some callbacks stay busy

  bool ordered() const { return kind != loop_kind::concurrent; }
  bool fiber() const { return kind == loop_kind::serial || kind == loop_kind::concurrent; }
};

// What one submitter owns; a single thread works with it, so the containers need no lock. The
// conductor has one too, with the index after the last client's.
struct client_state {
  int index;
  std::vector<long> seq;  // per loop
  std::deque<task_rec> tasks;
  std::deque<transfer> transfers;
  std::deque<private_async> privates;
  std::deque<watch_model> watches;
  std::vector<observer_model*> added;
};

struct scenario {
  const plan& p;
  std::vector<std::unique_ptr<loop_model>> loops;
  std::vector<std::unique_ptr<client_state>> clients;
  client_state conductor;
  std::string dir;
  std::mutex fail_mutex;
  std::string first_difference;
  std::atomic<bool> failed{false};

  explicit scenario(const plan& pl) : p(pl) {}

  void fail(const std::string& what) {
    std::lock_guard lock(fail_mutex);
    // Just the first difference is kept, since later ones are often consequences of it.
    if (first_difference.empty()) first_difference = what;
    failed = true;
  }
};

// Evaluates cond exactly once, which matters because many conditions contain the call or counter
// step under test. A failure is recorded but does not leave the function, so code after a check
// must cope with its having failed. The message is built on failure alone.
#define DRIVER_CHECK(s, cond, what)                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::ostringstream driver_msg_;                                                \
      driver_msg_ << what << " [" << __FILE__ << ":" << __LINE__ << "] (" #cond ")"; \
      (s)->fail(driver_msg_.str());                                                  \
    }                                                                                \
  } while (0)

// Every callback the model sees starts here: it must run on its loop, and on
// an ordered loop never overlap another callback.
void enter(loop_model* lm, const char* what) {
  scenario* s = lm->s;
  DRIVER_CHECK(s, gy_loop_current() == lm->loop, what << " on loop " << lm->index << " sees another current loop");
  // Just io and ui loops are tied to one thread; callbacks of a serial or concurrent loop may come
  // on different ones.
  if (lm->kind == loop_kind::io || lm->kind == loop_kind::ui) {
    DRIVER_CHECK(s, thread_id() == lm->thread, what << " on loop " << lm->index << " runs on a foreign thread");
  }
  if (lm->ordered()) {
    // The count goes up inside the check whatever its outcome, and leave() takes it down again, so
    // every path out of a callback must pass leave().
    DRIVER_CHECK(s, lm->inside.fetch_add(1) == 0, what << " overlaps another callback on ordered loop " << lm->index);
  }
}
void leave(loop_model* lm) {
  if (lm->ordered()) lm->inside.fetch_sub(1);
}

// ---- Callbacks ----------------------------------------------------------------

void timer_cb(gy_timer_opaque* t);
void async_cb(gy_async_opaque* h);
void watch_cb(gy_watch_opaque* w, int revents, void* data);
void signal_cb(gy_signal_opaque* sig, int signo, void* data);
void file_cb(gy_file_opaque* f, long long result, gy_buf_t* buf);
void run_action(task_rec* t);

void task_cb(void* arg) {
  auto* t = static_cast<task_rec*>(arg);
  loop_model* lm = t->lm;
  scenario* s = lm->s;
  enter(lm, "task");
  DRIVER_CHECK(s, t->runs.fetch_add(1) == 0, "task " << t->seq << " of submitter " << t->submitter << " ran twice");
  // Order is required among the tasks of one submitter, not between submitters: client 0's tasks 0
  // and 1 may have client 1's task 0 between them. On a concurrent loop tasks may overlap, so
  // neither the order nor the plain counter can be used.
  if (lm->ordered()) {
    long& next = lm->next_seq[static_cast<size_t>(t->submitter)];
    DRIVER_CHECK(s, t->seq == next,
                 "loop " << lm->index << " ran task " << t->seq << " of submitter " << t->submitter << " but " << next
                         << " was due");
    next = t->seq + 1;
  }
  run_action(t);
  dwell(t->dwell_us);
  t->done = true;
  leave(lm);
  // Comes last, because the conductor takes ran == submitted as the sign that this task has left
  // the model and goes on with the teardown.
  lm->ran.fetch_add(1);
}

void* before_cb(const gy_callback_info* info, void* data) {
  auto* om = static_cast<observer_model*>(data);
  loop_model* lm = om->lm;
  scenario* s = lm->s;
  DRIVER_CHECK(s, info->loop == lm->loop, "observer sees another loop in its record");
  DRIVER_CHECK(s, gy_loop_current() == lm->loop, "observer runs outside its loop");
  DRIVER_CHECK(s, !om->dead, "observer called by a dispatch that began after its removal on loop " << lm->index);
  switch (info->kind) {
    case gy_callback_task:
      DRIVER_CHECK(s, info->handle == nullptr && info->callback == gyre::untyped(&task_cb), "task record is wrong");
      break;
    // The callback is not compared here, because async handles use either async_cb or private_cb.
    case gy_callback_async:
      DRIVER_CHECK(s, info->handle != nullptr, "async record without handle");
      break;
    case gy_callback_timer:
      DRIVER_CHECK(s, info->handle != nullptr && info->callback == gyre::untyped(&timer_cb), "timer record is wrong");
      break;
    case gy_callback_file:
      DRIVER_CHECK(s, lm->file && info->handle == lm->file->file && info->callback == gyre::untyped(&file_cb),
                   "file record is wrong");
      break;
    case gy_callback_watch:
      DRIVER_CHECK(s, info->handle != nullptr && info->callback == gyre::untyped(&watch_cb), "watch record is wrong");
      break;
    case gy_callback_signal:
      DRIVER_CHECK(s, info->handle != nullptr && info->callback == gyre::untyped(&signal_cb), "signal record is wrong");
      break;
    default:
      s->fail("observer sees an unknown kind");
  }
  om->befores.fetch_add(1);
  // Variant 2 has no after-callback that could delete a context, so nothing is allocated for it.
  if (om->variant == 2) return om;
  return new context{om, info->kind, info->handle, info->callback};
}

void after_cb(const gy_callback_info* info, void* ctx, void* data) {
  auto* om = static_cast<observer_model*>(data);
  scenario* s = om->lm->s;
  om->afters.fetch_add(1);
  if (om->variant == 1) {
    DRIVER_CHECK(s, ctx == nullptr, "after without before got a context");
    return;
  }
  auto* c = static_cast<context*>(ctx);
  DRIVER_CHECK(s, c != nullptr && c->om == om, "after got another observer's context");
  // A context that is missing or belongs to another observer is neither compared nor deleted here.
  if (c == nullptr || c->om != om) return;
  DRIVER_CHECK(s, c->kind == info->kind && c->handle == info->handle && c->callback == info->callback,
               "after got the context of another dispatch");
  delete c;
}

// Builds the record for the observer's variant by clearing the callback it does without. The
// observer_model itself is the data pointer, so it must stay at its address while the observer is
// registered.
gy_loop_observer observer_record(observer_model* om) {
  gy_loop_observer r{&before_cb, &after_cb, om};
  if (om->variant == 1) r.before = nullptr;
  if (om->variant == 2) r.after = nullptr;
  return r;
}

void async_cb(gy_async_opaque* h) {
  auto* am = static_cast<async_model*>(gy_async_get_data(h));
  loop_model* lm = am->lm;
  enter(lm, "async");
  DRIVER_CHECK(lm->s, !am->freed.load(), "async callback after gy_async_free on loop " << lm->index);
  am->calls.fetch_add(1);
  const long now = am->produced.load();
  long seen = am->seen.load();
  // Raises seen to now but does not lower it, because callbacks can overlap on a concurrent loop.
  // If one run loaded 3 and another has already stored 5, the first finds 5 and stops. A failed
  // exchange reloads seen, so the comparison is made again with the current value.
  while (seen < now && !am->seen.compare_exchange_weak(seen, now)) {
  }
  dwell(am->dwell_us);  // posts made meanwhile must queue one more run
  leave(lm);
}

void private_cb(gy_async_opaque* h) {
  auto* pa = static_cast<private_async*>(gy_async_get_data(h));
  enter(pa->lm, "private async");
  pa->calls.fetch_add(1);
  leave(pa->lm);
}

void start_timer(timer_model* tm, unsigned long long timeout, unsigned long long repeat) {
  // An armed one-shot that is started again was already counted. It is taken out here and added
  // again below, so a timer counts once at most.
  if (tm->armed && !tm->repeating) tm->lm->armed_one_shots.fetch_sub(1);
  tm->armed = true;
  tm->repeating = repeat != 0;
  tm->timeout = timeout;
  tm->repeat = repeat;
  tm->fires = 0;
  if (!tm->repeating) tm->lm->armed_one_shots.fetch_add(1);
  // Taken before the library starts the timer. Taken afterwards, it could lie later than the
  // library's own start, and a punctual firing would look early.
  tm->start = clock_type::now();
  gy_timer_start(tm->timer, &timer_cb, timeout, repeat);
}

// Ends the model's side of a timer and keeps armed_one_shots in step. For a timer that is not
// armed it changes nothing, so it can precede a stop or free in either state.
void disarm(timer_model* tm) {
  if (tm->armed && !tm->repeating) tm->lm->armed_one_shots.fetch_sub(1);
  tm->armed = false;
}

void timer_cb(gy_timer_opaque* t) {
  auto* tm = static_cast<timer_model*>(gy_timer_get_data(t));
  loop_model* lm = tm->lm;
  scenario* s = lm->s;
  // The clock is read before the other checks, so that their running time cannot hide an early
  // firing.
  const auto now = clock_type::now();
  enter(lm, "timer");
  DRIVER_CHECK(s, tm->timer == t, "a freed timer fired on loop " << lm->index);
  DRIVER_CHECK(s, tm->armed, "an unarmed timer fired on loop " << lm->index);
  // With timeout 3, repeat 2 and two firings so far, the next is due 3 + 2 * 2 = 7 ms after the
  // start. Lateness is accepted, as a busy loop may delay a firing; earliness is not.
  const auto due = tm->start + milliseconds(tm->timeout + tm->repeat * static_cast<unsigned long long>(tm->fires));
  DRIVER_CHECK(s, now >= due,
               "timer on loop " << lm->index << " fired "
                                << std::chrono::duration_cast<std::chrono::microseconds>(due - now).count()
                                << " us early (timeout " << tm->timeout << ", repeat " << tm->repeat << ", firing "
                                << tm->fires << ")");
  ++tm->fires;
  // A fired one-shot is disarmed in the model before it is freed or started again, both of which
  // happen inside its own callback. After a free the pointer becomes null, which makes a later
  // timer_action create a new timer.
  if (tm->armed && !tm->repeating) {
    disarm(tm);
    if (tm->free_in_callback) {
      tm->free_in_callback = false;
      gy_timer_free(t);
      tm->timer = nullptr;
    } else if (tm->restart_in_callback) {
      tm->restart_in_callback = false;
      start_timer(tm, 1, 0);
    }
  }
  leave(lm);
}

void file_cb(gy_file_opaque* f, long long result, gy_buf_t* buf) {
  auto* tr = static_cast<transfer*>(buf->data);
  loop_model* lm = tr->lm;
  scenario* s = lm->s;
  file_model* fm = lm->file.get();
  enter(lm, "file completion");
  DRIVER_CHECK(s, f == fm->file, "completion for another file");
  DRIVER_CHECK(s, !fm->closed_on_loop.load(), "completion ran after gy_file_close returned on loop " << lm->index);
  DRIVER_CHECK(s, buf != &tr->buf && buf->base == tr->buf.base && buf->size == tr->buf.size,
               "completion got a different buffer record");
  DRIVER_CHECK(s, tr->completions.fetch_add(1) == 0, "a transfer completed twice");
  if (tr->write) {
    DRIVER_CHECK(s, result == static_cast<long long>(tr->bytes.size()), "async pwrite delivered " << result);
  } else if (tr->pos >= slot_base * 256) {
    DRIVER_CHECK(s, result == 0, "async pread past the end delivered " << result);
  } else {
    DRIVER_CHECK(s, result == static_cast<long long>(tr->bytes.size()), "async pread delivered " << result);
    bool same = true;
    for (size_t i = 0; i < tr->bytes.size() && result > 0; ++i) {
      same &= tr->bytes[i] == pattern_at(tr->pos + static_cast<long long>(i));
    }
    DRIVER_CHECK(s, same, "async pread at " << tr->pos << " delivered other bytes than the file holds");
  }
  fm->completed.fetch_add(1);
  leave(lm);
}

// What both kinds of watch check as their callback begins and ends.
void enter_watch(watch_model* wm, const char* what) {
  enter(wm->lm, what);
  DRIVER_CHECK(wm->lm->s, !wm->ended.load(), what << " callback after its stop returned on loop " << wm->lm->index);
  // enter() allows overlap on a concurrent loop, but the callbacks of one watch must still come
  // one at a time there.
  DRIVER_CHECK(wm->lm->s, wm->inside.fetch_add(1) == 0, what << " callback overlaps itself on loop " << wm->lm->index);
}
void leave_watch(watch_model* wm) {
  wm->inside.fetch_sub(1);
  leave(wm->lm);
}

void watch_cb(gy_watch_opaque* w, int revents, void* data) {
  auto* wm = static_cast<watch_model*>(data);
  enter_watch(wm, "watch");
  DRIVER_CHECK(wm->lm->s, (revents & watch_readable) != 0, "watch told " << revents << " without readable");
  char buf[64];
  const ssize_t n = ::read(wm->fd[0], buf, sizeof buf);
  // The socket does not block, so a read that finds nothing gives -1 and is not counted. One call
  // may take several bytes, so heard adds up bytes and not calls.
  if (n > 0) wm->heard.fetch_add(n);
  const bool free_now = wm->free_inside.load();
  leave_watch(wm);
  if (free_now) {
    gy_watch_free(w);
    // Set after the free has returned, since the client waits for it before it closes the
    // descriptors. The watch_model itself lives on in the client's deque.
    wm->freed_inside = true;
  }
}

void signal_cb(gy_signal_opaque* sig, int signo, void* data) {
  auto* wm = static_cast<watch_model*>(data);
  enter_watch(wm, "signal");
  DRIVER_CHECK(wm->lm->s, signo == SIGUSR1, "signal watch told signal " << signo);
  wm->heard.fetch_add(1);
  const bool free_now = wm->free_inside.load();
  leave_watch(wm);
  if (free_now) {
    gy_signal_free(sig);
    wm->freed_inside = true;
  }
}

// ---- Actions run inside tasks on the loop -----------------------------------

void timer_action(loop_model* lm, uint32_t a, uint32_t b) {
  // The task is submitted just for loops that have timers, so the divisor is not 0.
  timer_model* tm = lm->timers[a % lm->timers.size()].get();
  const bool debug = (lm->flags & loop_debug) != 0;
  const unsigned long long timeout = (b >> 4) % 4 + (debug ? 1 : 0);
  if (tm->timer == nullptr) {
    tm->timer = gy_timer_create(lm->loop);
    gy_timer_set_data(tm->timer, tm);
    DRIVER_CHECK(lm->s, gy_timer_get_data(tm->timer) == tm, "timer data lost");
  }
  // b is cut into independent parts: b % 6 picks the case, the bits from 4 up the timeout, the
  // bits from 8 up the repeat or the choice in case 5. For b = 55 the case is 1 and the timeout
  // (55 >> 4) % 4 = 3, a one-shot of 3 ms if the debug flag is off.
  switch (b % 6) {
    case 0:
    case 1:
      start_timer(tm, timeout, 0);
      break;
    case 2:
      start_timer(tm, timeout, 1 + (b >> 8) % 3);
      break;
    case 3:
      disarm(tm);
      gy_timer_stop(tm->timer);
      break;
    case 4:
      disarm(tm);
      gy_timer_free(tm->timer);
      tm->timer = nullptr;
      break;
    case 5:
      start_timer(tm, timeout, 0);
      // Setting the flags after the start is early enough: the callback runs on this same ordered
      // loop and so cannot begin before this task has ended.
      tm->free_in_callback = (b >> 8) & 1;
      tm->restart_in_callback = !tm->free_in_callback;
      break;
  }
}

void run_action(task_rec* t) {
  loop_model* lm = t->lm;
  switch (t->what) {
    case action::none:
      break;
    case action::timer:
      timer_action(lm, t->a, t->b);
      break;
    case action::remove_observer: {
      auto* om = static_cast<observer_model*>(t->target);
      gy_loop_remove_observer(lm->loop, om->handle);
      // On an ordered loop a dispatch that reaches before_cb later must have begun after this
      // removal. On a concurrent loop another dispatch may be under way already, so nothing is
      // claimed there.
      if (lm->ordered()) om->dead = true;
      break;
    }
    case action::post_then_free: {
      auto* am = static_cast<async_model*>(t->target);
      // Post and free happen in one task, so the run that the post queued can come no earlier than
      // after the free and must not call async_cb, which would report it through freed. Nobody
      // waits for this last post to be seen.
      am->produced.fetch_add(1);
      gy_async_post(am->handle);
      gy_async_free(am->handle);
      am->freed = true;
      break;
    }
    case action::drain_timers:
      for (auto& tm : lm->timers) {
        // Repeating timers would go on without end, so they are stopped; armed one-shots are left
        // alone because the conductor wants to see them fire.
        if (tm->timer && tm->armed && tm->repeating) {
          disarm(tm.get());
          gy_timer_stop(tm->timer);
        }
      }
      break;
    case action::free_timers:
      for (auto& tm : lm->timers) {
        if (tm->timer) {
          disarm(tm.get());
          gy_timer_free(tm->timer);
          tm->timer = nullptr;
        }
      }
      break;
    case action::close_file:
      gy_file_close(lm->file->file);
      lm->file->closed = true;
      // Set in the same task, right after the close has returned, so that file_cb reports a
      // completion that runs on this loop from then on.
      lm->file->closed_on_loop = true;
      break;
  }
}

// Numbers, records and submits one task. A client_state belongs to one thread, so the sequence
// numbers follow the order of the gy_loop_submit calls, which is what task_cb checks. The returned
// record stays valid until the scenario ends.
task_rec* submit(client_state& c, loop_model* lm, action what = action::none, void* target = nullptr, uint32_t a = 0,
                 uint32_t b = 0) {
  task_rec& t = c.tasks.emplace_back();
  t.lm = lm;
  t.submitter = c.index;
  t.seq = c.seq[static_cast<size_t>(lm->index)]++;
  t.what = what;
  t.target = target;
  t.a = a;
  t.b = b;
  // Of the tasks without an action, those with sequence numbers 0, 4, 8 and so on stay busy, so
  // quick and slow ones are mixed.
  if (what == action::none && t.seq % 4 == 0) t.dwell_us = lm->dwell_us;
  // Counted before the task is handed over, since it may run at once and ran must not get ahead of
  // submitted.
  lm->submitted.fetch_add(1);
  gy_loop_submit(lm->loop, &task_cb, &t);
  return &t;
}

// ---- Client operations --------------------------------------------------------

bool settle(scenario& s, const char* what, const std::function<bool()>& done);

// settle() for what the loop does within microseconds: looked at without
// sleeping first, so that the scenarios that wait for it stay short.
bool settle_soon(scenario& s, const char* what, const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return settle(s, what, done);
}

// A plain int is enough, as the client thread that submits this task also runs the loop.
void own_loop_task(void* arg) { ++*static_cast<int*>(arg); }

void run_op(scenario& s, client_state& c, const op& o) {
  loop_model* lm = s.loops[static_cast<size_t>(o.loop)].get();
  // Null when the plan gave the loop no file or the open failed; the file operations then do
  // nothing.
  file_model* fm = lm->file.get();
  switch (o.kind) {
    case op_kind::submit:
      for (uint32_t i = 0, n = 1 + o.a % 8; i < n; ++i) submit(c, lm);
      break;
    case op_kind::post:
      if (!lm->asyncs.empty()) {
        async_model* am = lm->asyncs[o.a % lm->asyncs.size()].get();
        for (uint32_t i = 0, n = 1 + o.b % 16; i < n; ++i) {
          // Raised before the post, so that the run it causes reads at least this count. The other
          // way round, the last run could read the old count and seen would not catch up.
          am->produced.fetch_add(1);
          gy_async_post(am->handle);
        }
      }
      break;
    case op_kind::private_async: {
      private_async& pa = c.privates.emplace_back();
      pa.lm = lm;
      gy_async_opaque* h = gy_async_create(lm->loop, &private_cb);
      DRIVER_CHECK(&s, gy_async_get_data(h) == nullptr, "new async handle has data");
      gy_async_set_data(h, &pa);
      pa.posts = o.a % 4;
      for (long i = 0; i < pa.posts; ++i) gy_async_post(h);
      // Freed straight after the posts, so their runs may come or be dropped. For that reason the
      // conductor checks just that there were no more calls than posts.
      gy_async_free(h);
      break;
    }
    case op_kind::timer:
      if (!lm->timers.empty()) submit(c, lm, action::timer, nullptr, o.a, o.b);
      break;
    case op_kind::add_observer: {
      observer_model* om;
      {
        std::lock_guard lock(lm->observers_mutex);
        om = &lm->observers.emplace_back();
      }
      om->lm = lm;
      om->variant = static_cast<int>(o.a % 3);
      const gy_loop_observer rec = observer_record(om);
      om->handle = gy_loop_add_observer(lm->loop, &rec);
      DRIVER_CHECK(&s, om->handle != nullptr, "gy_loop_add_observer returned null");
      c.added.push_back(om);
      break;
    }
    case op_kind::remove_observer:
    case op_kind::remove_observer_on_loop:
      // Looks for an observer this client added and has not removed, starting at an offset and
      // wrapping round: with three added and o.a = 7 it tries 1, 2 and 0. With none added the loop
      // body does not run, so there is no division by 0.
      for (size_t i = 0; i < c.added.size(); ++i) {
        observer_model* om = c.added[(i + o.a) % c.added.size()];
        if (om->removed) continue;
        // Marked here even when the removal is left to a task that runs later, so that neither
        // this client nor the conductor removes the observer a second time.
        om->removed = true;
        if (o.kind == op_kind::remove_observer) {
          gy_loop_remove_observer(om->lm->loop, om->handle);
        } else {
          submit(c, om->lm, action::remove_observer, om);
        }
        break;
      }
      break;
    case op_kind::async_pwrite:
    case op_kind::sync_pwrite: {
      if (!fm) break;
      // Asynchronous writes come in bursts, so that some are still queued
      // for the workers when the file is closed.
      const uint32_t burst = o.kind == op_kind::async_pwrite ? 1 + o.b % 16 : 1;
      for (uint32_t k = 0; k < burst; ++k) {
        const long slot = fm->next_slot.fetch_add(1);
        transfer& tr = c.transfers.emplace_back();
        tr.lm = lm;
        tr.write = true;
        tr.pos = slot_base + slot * static_cast<long long>(slot_size);
        tr.bytes.assign(slot_size, slot_fill(slot));
        tr.buf = gy_buf_t{tr.bytes.data(), tr.bytes.size(), &tr};
        {
          std::lock_guard lock(fm->mutex);
          fm->written[slot] = slot_fill(slot);
        }
        gy_buf_t record = tr.buf;  // the library copies the record
        if (o.kind == op_kind::async_pwrite) {
          fm->issued.fetch_add(1);
          DRIVER_CHECK(&s, gy_file_pwrite(fm->file, &file_cb, &record, tr.pos) == 0, "async pwrite did not return 0");
        } else {
          // Without a callback the transfer is synchronous and the return value is the number of
          // bytes, where the asynchronous form returns 0 and leaves the count to file_cb.
          DRIVER_CHECK(&s, gy_file_pwrite(fm->file, nullptr, &record, tr.pos) == static_cast<long long>(slot_size),
                       "sync pwrite failed: " << std::strerror(errno));
        }
      }
      break;
    }
    case op_kind::async_pread:
    case op_kind::sync_pread: {
      if (!fm) break;
      transfer& tr = c.transfers.emplace_back();
      tr.lm = lm;
      tr.write = false;
      const size_t size = 1 + o.a % 96;
      // One read in eight aims at 1048576, far behind any slot: three clients with 47 bursts of 16
      // writes reach 4096 + 2256 * 64 = 148480. The others stay inside the pattern: with size 96
      // the highest start is 3999, so the last byte read is 4094.
      tr.pos = (o.b % 8 == 0) ? slot_base * 256 : static_cast<long long>(o.c % (slot_base - size));
      tr.bytes.assign(size, 0);
      tr.buf = gy_buf_t{tr.bytes.data(), tr.bytes.size(), &tr};
      gy_buf_t record = tr.buf;
      if (o.kind == op_kind::async_pread) {
        fm->issued.fetch_add(1);
        DRIVER_CHECK(&s, gy_file_pread(fm->file, &file_cb, &record, tr.pos) == 0, "async pread did not return 0");
      } else {
        const long long got = gy_file_pread(fm->file, nullptr, &record, tr.pos);
        if (tr.pos >= slot_base * 256) {
          DRIVER_CHECK(&s, got == 0, "sync pread past the end returned " << got);
        } else {
          DRIVER_CHECK(&s, got == static_cast<long long>(size), "sync pread returned " << got);
          for (size_t i = 0; i < size && got > 0; ++i) {
            DRIVER_CHECK(&s, tr.bytes[i] == pattern_at(tr.pos + static_cast<long long>(i)),
                         "sync pread got other bytes than the file holds");
          }
        }
      }
      break;
    }
    case op_kind::file_query:
      if (!fm) break;
      DRIVER_CHECK(&s, gy_file_size(fm->file) >= slot_base, "file size below what was written");
      DRIVER_CHECK(&s, gy_file_get_data(fm->file) == fm, "file data lost");
      // Cleared so that an EINVAL left by an earlier call cannot pass for the one expected here.
      errno = 0;
      DRIVER_CHECK(&s,
                   gy_file_seek(fm->file, 0, static_cast<gy_file_seek_whence>(3 + o.a % 5)) == -1 && errno == EINVAL,
                   "seek with a bad origin did not fail with EINVAL");
      break;
    case op_kind::fiber_wait:
      if (!lm->fiber()) break;
      // A wait with 0 may return while tasks are pending, so nothing is checked after it. After a
      // wait with -1 every task this client submitted to the loop must be done; tasks of other
      // clients may still be arriving and are not looked at.
      if (o.a % 4 == 0) {
        gy_fiber_wait(lm->loop, 0);
      } else {
        gy_fiber_wait(lm->loop, -1);
        for (const task_rec& t : c.tasks) {
          DRIVER_CHECK(&s, t.lm != lm || t.done.load(), "gy_fiber_wait returned before task " << t.seq << " ran");
        }
      }
      break;
    case op_kind::refs: {
      DRIVER_CHECK(&s, gy_loop_get_flag(lm->loop) == lm->flags, "loop flags changed");
      // Other clients may hold references at the same moment, so the counts can be checked against
      // lower bounds only: the loop's existing reference, plus this one after the add.
      const long long up = gy_loop_add_ref(lm->loop);
      DRIVER_CHECK(&s, up >= 2, "add_ref returned " << up);
      const long long down = gy_loop_release(lm->loop);
      DRIVER_CHECK(&s, down >= 1, "release returned " << down);
      DRIVER_CHECK(&s, gy_loop_current() == nullptr, "a client thread has a current loop");
      DRIVER_CHECK(&s, gy_loop_create(o.a % 2 ? loop_debug : 0) == nullptr, "gy_loop_create without ui/io made a loop");
      if (lm->fiber()) {
        DRIVER_CHECK(&s, gy_loop_run(lm->loop) == -1, "gy_loop_run on a fiber loop did not return -1");
        DRIVER_CHECK(&s, gy_loop_run_once(lm->loop) == -1, "gy_loop_run_once on a fiber loop did not return -1");
        // The stop must leave a fiber loop working, because tasks submitted later are still waited
        // for.
        gy_loop_stop(lm->loop, 3);
      }
      break;
    }
    case op_kind::own_loop: {
      gy_loop_opaque* mine = gy_loop_create(loop_io);
      DRIVER_CHECK(&s, mine != nullptr && gy_loop_current() == mine, "a client's own io loop is not current");
      if (!mine) break;
      int ran = 0;
      const int n = 1 + static_cast<int>(o.a % 4);
      for (int i = 0; i < n; ++i) gy_loop_submit(mine, &own_loop_task, &ran);
      DRIVER_CHECK(&s, gy_loop_run_once(mine) == 0, "gy_loop_run_once did not return 0");
      DRIVER_CHECK(&s, ran == n, "gy_loop_run_once ran " << ran << " of " << n << " ready tasks");
      // Half of the time one task is left pending when the loop is released. It must be dropped
      // and not run, so ran has to stay at n.
      if (o.b % 2) gy_loop_submit(mine, &own_loop_task, &ran);  // released unrun
      DRIVER_CHECK(&s, gy_loop_release(mine) == 0, "a client's own loop had other references");
      DRIVER_CHECK(&s, gy_loop_current() == nullptr, "the slot names a destroyed loop");
      DRIVER_CHECK(&s, ran == n, "a task pending at destruction ran");
      break;
    }
    case op_kind::watch: {
      // Bytes written one by one are all read on the loop; then the watch
      // ends: stopped (and started again), freed, or freed in its callback.
      watch_model& wm = c.watches.emplace_back();
      wm.lm = lm;
      DRIVER_CHECK(&s, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wm.fd) == 0,
                   "no socket pair: " << std::strerror(errno));
      gy_watch_opaque* w = gy_watch_create(lm->loop, wm.fd[0], watch_readable);
      DRIVER_CHECK(&s, w != nullptr, "gy_watch_create failed: " << std::strerror(errno));
      if (w != nullptr && gy_watch_start(w, &watch_cb, &wm) == 0) {
        long sent = 1 + o.a % 16;
        for (long i = 0; i < sent; ++i) (void)::write(wm.fd[1], "x", 1);
        settle_soon(s, "a watch's bytes", [&] { return wm.heard.load() == sent; });
        switch (o.b % 3) {
          case 0:
            gy_watch_stop(w);
            // From here on a callback is a failure. The byte written next makes the descriptor
            // readable while the watch is stopped, and the pause gives a callback that should not
            // come time to show itself.
            wm.ended = true;
            (void)::write(wm.fd[1], "x", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(o.c % 200));
            wm.ended = false;
            DRIVER_CHECK(&s, gy_watch_start(w, &watch_cb, &wm) == 0, "a watch did not start again");
            // The byte written during the stop is still in the socket, so the restarted watch must
            // deliver it.
            ++sent;
            settle_soon(s, "a restarted watch's byte", [&] { return wm.heard.load() == sent; });
            [[fallthrough]];
          case 1:
            gy_watch_free(w);
            wm.ended = true;
            break;
          default:
            // Set before the byte is written, so that the callback this byte causes finds the
            // request.
            wm.free_inside = true;
            (void)::write(wm.fd[1], "x", 1);
            settle_soon(s, "a watch freed in its callback", [&] { return wm.freed_inside.load(); });
        }
      } else {
        DRIVER_CHECK(&s, w == nullptr, "gy_watch_start failed: " << std::strerror(errno));
      }
      for (int& fd : wm.fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      break;
    }
    case op_kind::signal: {
      // Heard on the loop (maybe folded with other clients' signals), then
      // freed by the client or in the callback.
      watch_model& wm = c.watches.emplace_back();
      wm.lm = lm;
      // Set before the watch starts, since a signal raised by another client can bring a callback
      // before this one's own.
      wm.free_inside = o.a % 2 != 0;
      gy_signal_opaque* sig = gy_signal_create(lm->loop, SIGUSR1);
      DRIVER_CHECK(&s, sig != nullptr && gy_signal_start(sig, &signal_cb, &wm) == 0, "a signal watch did not start");
      if (sig == nullptr) break;
      ::raise(SIGUSR1);
      // Any count above 0 will do: several signals may fold into one callback, and those of other
      // clients are heard here too.
      settle_soon(s, "a signal heard", [&] { return wm.heard.load() > 0; });
      if (wm.free_inside) {
        settle_soon(s, "a signal watch freed in its callback", [&] { return wm.freed_inside.load(); });
      } else {
        gy_signal_free(sig);
        wm.ended = true;
      }
      break;
    }
    case op_kind::pause:
      if (o.a % 3 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(o.b % 300));
      } else {
        std::this_thread::yield();
      }
      break;
    case op_kind::count:
      break;
  }
}

// ---- Running a scenario --------------------------------------------------------

bool settle(scenario& s, const char* what, const std::function<bool()>& done) {
  if (testing_util::eventually(done, 10000)) return true;
  s.fail(std::string("timed out waiting for ") + what);
  return false;
}

void io_thread(loop_model* lm) {
  scenario* s = lm->s;
  lm->thread = thread_id();
  lm->loop = gy_loop_create(lm->flags);
  // Published after thread and loop are set, as make_loop reads the loop once it sees this flag.
  // It is set even when no loop was made, or make_loop would spin without end.
  lm->created = true;
  if (lm->loop == nullptr) return;
  const int code = gy_loop_run(lm->loop);
  // 0 when the stop came before the run began: the remembered stop ends the
  // run, which starts by resetting the code.
  DRIVER_CHECK(s, code == 40 + lm->index || code == 0, "gy_loop_run returned " << code);
  // The conductor uses the loop until its gy_loop_stop returns.
  while (!lm->stop_returned.load()) std::this_thread::yield();
  const long long left = gy_loop_release(lm->loop);
  lm->returned = true;
  // The conductor then holds the last reference. This thread stays until the conductor has
  // released it, so that the check below sees whether a loop destroyed on another thread has left
  // this thread's current slot.
  if (lm->last_ref_off_thread) {
    DRIVER_CHECK(s, left == 1, "io loop had " << left << " references left, expected the conductor's");
    while (!lm->conductor_released.load()) std::this_thread::sleep_for(milliseconds(1));
  } else {
    DRIVER_CHECK(s, left == 0, "io loop had " << left << " references left");
  }
  DRIVER_CHECK(s, gy_loop_current() == nullptr, "the io thread's slot still names its destroyed loop");
}

void make_loop(scenario& s, loop_model* lm) {
  switch (lm->kind) {
    case loop_kind::io:
      lm->flags = loop_io;
      lm->runner = std::thread(io_thread, lm);
      while (!lm->created.load()) std::this_thread::yield();
      break;
    case loop_kind::ui:
      break;  // made by the main thread before the conductor starts
    case loop_kind::serial:
      // A serial loop with an odd index also gets the concurrent flag. The model still treats it
      // as ordered, so the serial flag has to win.
      lm->flags = loop_serial | (lm->index % 2 ? loop_concurrent : 0);
      lm->loop = gy_fiber_create(lm->flags);
      break;
    case loop_kind::concurrent:
      lm->flags = loop_concurrent;
      lm->loop = gy_fiber_create(lm->flags);
      break;
  }
  DRIVER_CHECK(&s, lm->loop != nullptr, kind_name(lm->kind) << " loop was not created");
  if (lm->loop) lm->probe.watch(lm->loop);
}

void setup_loop(scenario& s, loop_model* lm, const loop_plan& lp) {
  lm->close_mode = lp.close_mode;
  lm->dwell_us = lp.dwell_us;
  lm->last_ref_off_thread = lp.last_ref_off_thread;
  // The second reference, which conduct() drops from its own thread after the io thread has
  // dropped its own.
  if (lm->last_ref_off_thread) gy_loop_add_ref(lm->loop);
  for (int i = 0; i < lp.asyncs; ++i) {
    auto am = std::make_unique<async_model>();
    am->lm = lm;
    am->dwell_us = lp.dwell_us;
    am->handle = gy_async_create(lm->loop, &async_cb);
    gy_async_set_data(am->handle, am.get());
    lm->asyncs.push_back(std::move(am));
  }
  for (int i = 0; i < lp.timers; ++i) {
    auto tm = std::make_unique<timer_model>();
    tm->lm = lm;
    // No library timer exists yet; the first timer task creates it on the loop.
    lm->timers.push_back(std::move(tm));
  }
  for (int i = 0; i < lp.observers; ++i) {
    observer_model& om = lm->observers.emplace_back();
    om.lm = lm;
    om.variant = i % 3;
    const gy_loop_observer rec = observer_record(&om);
    om.handle = gy_loop_add_observer(lm->loop, &rec);
  }
  if (lp.file) {
    auto fm = std::make_unique<file_model>();
    fm->path = s.dir + "/file" + std::to_string(lm->index);
    std::vector<char> head(slot_base);
    for (long long i = 0; i < slot_base; ++i) head[static_cast<size_t>(i)] = pattern_at(i);
    const int fd = ::open(fm->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    DRIVER_CHECK(&s, fd >= 0 && ::write(fd, head.data(), head.size()) == slot_base, "cannot prepare a file");
    ::close(fd);
    fm->file = gy_file_open(lm->loop, fm->path.c_str(), file_flag_read | file_flag_write);
    DRIVER_CHECK(&s, fm->file != nullptr, "gy_file_open failed: " << std::strerror(errno));
    if (fm->file) {
      gy_file_set_data(fm->file, fm.get());
      // Handed over only when the open succeeded, so the other code can take a null file to mean
      // that there is nothing to test.
      lm->file = std::move(fm);
    }
  }
}

// Compares the file on disk with the pattern and the recorded slots. It must run after the close,
// which has to have waited for the writes, and after the clients were joined, since it reads
// written without the mutex.
void verify_file(scenario& s, loop_model* lm) {
  file_model* fm = lm->file.get();
  // One MiB is more than the clients can fill, about 148 KiB at most, so a single buffer takes the
  // whole file.
  std::vector<char> disk(1 << 20);
  const int fd = ::open(fm->path.c_str(), O_RDONLY);
  const ssize_t n = ::read(fd, disk.data(), disk.size());
  ::close(fd);
  DRIVER_CHECK(&s, n >= slot_base, "file shrank to " << n);
  if (n < slot_base) return;
  for (long long i = 0; i < slot_base; ++i) {
    if (disk[static_cast<size_t>(i)] != pattern_at(i)) {
      s.fail("file of loop " + std::to_string(lm->index) + " lost its first bytes at " + std::to_string(i));
      return;
    }
  }
  for (const auto& [slot, fill] : fm->written) {
    const long long pos = slot_base + slot * static_cast<long long>(slot_size);
    // A slot that reaches past the end of the file counts as lost, and the bytes are then not
    // compared.
    bool ok = pos + static_cast<long long>(slot_size) <= n;
    for (size_t i = 0; ok && i < slot_size; ++i) ok = disk[static_cast<size_t>(pos) + i] == fill;
    DRIVER_CHECK(&s, ok, "slot " << slot << " of the file of loop " << lm->index << " lacks its bytes");
  }
}

// Builds the loops, runs the clients to their end, waits until the loops are quiet and takes
// everything down in a fixed order. With a ui loop it runs on a thread of its own while the main
// thread drives that loop; otherwise run() calls it directly.
void conduct(scenario& s) {
  const plan& p = s.p;
  for (auto& lm : s.loops) {
    if (lm->kind != loop_kind::ui) make_loop(s, lm.get());
  }
  // A loop could not be made, so no client starts and the existing loops are just ended. The ui
  // loop gets both the stop and host_done, which ends the main thread's wait whichever way it
  // drives the loop.
  if (s.failed) {
    for (auto& lm : s.loops) {
      if (lm->loop && lm->kind != loop_kind::io) {
        if (lm->kind == loop_kind::ui) {
          gy_loop_stop(lm->loop, 40 + lm->index);
          lm->host_done = true;
        }
        if (lm->fiber()) gy_loop_release(lm->loop);
      } else if (lm->kind == loop_kind::io) {
        if (lm->loop) gy_loop_stop(lm->loop, 40 + lm->index);
        lm->stop_returned = true;
        lm->runner.join();
      }
    }
    return;
  }
  // One more than the clients, because the conductor submits tasks too and uses the last index.
  const size_t submitters = p.clients.size() + 1;
  for (size_t i = 0; i < s.loops.size(); ++i) {
    s.loops[i]->next_seq.assign(submitters, 0);
    setup_loop(s, s.loops[i].get(), p.loops[i]);
  }
  s.conductor.index = static_cast<int>(p.clients.size());
  s.conductor.seq.assign(s.loops.size(), 0);

  std::vector<std::thread> threads;
  // All states are made before the first thread starts; the threads index this vector, which must
  // not grow under them.
  for (size_t c = 0; c < p.clients.size(); ++c) {
    auto cs = std::make_unique<client_state>();
    cs->index = static_cast<int>(c);
    cs->seq.assign(s.loops.size(), 0);
    s.clients.push_back(std::move(cs));
  }
  for (size_t c = 0; c < p.clients.size(); ++c) {
    threads.emplace_back([&s, &p, c] {
      for (const op& o : p.clients[c]) run_op(s, *s.clients[c], o);
    });
  }
  for (auto& t : threads) t.join();

  // Files closed while completions may still be on their way: at once by the
  // conductor (whose close must have waited for every system call), or by a
  // task queued behind them on an ordered loop (after which none may run).
  for (auto& lm : s.loops) {
    if (!lm->file || lm->close_mode == 0) continue;
    if (lm->close_mode == 2 && lm->ordered()) {
      submit(s.conductor, lm.get(), action::close_file);
    } else {
      gy_file_close(lm->file->file);
      lm->file->closed = true;
      verify_file(s, lm.get());
      lm->file->verified = true;
    }
  }

  // Settle: every task ran, every post was seen, every transfer completed.
  for (auto& lm : s.loops) {
    settle(s, "tasks", [&] { return lm->ran.load() == lm->submitted.load(); });
    for (auto& am : lm->asyncs) {
      settle(s, "async posts", [&] { return am->seen.load() == am->produced.load(); });
    }
    if (lm->file && lm->close_mode == 0) {
      settle(s, "file completions", [&] { return lm->file->completed.load() == lm->file->issued.load(); });
    }
  }
  // Timers: stop the repeating ones; every armed one-shot must fire.
  for (auto& lm : s.loops) {
    if (lm->timers.empty()) continue;
    submit(s.conductor, lm.get(), action::drain_timers);
    // Both parts are needed: queued timer tasks may still arm a one-shot, and an armed one fires
    // some time after its task has run.
    settle(s, "armed one-shot timers",
           [&] { return lm->ran.load() == lm->submitted.load() && lm->armed_one_shots.load() == 0; });
    submit(s.conductor, lm.get(), action::free_timers);
  }
  // Async handles: freed on ordered loops right after a post, whose run must
  // then call nothing.
  for (auto& lm : s.loops) {
    for (auto& am : lm->asyncs) {
      if (lm->ordered()) {
        submit(s.conductor, lm.get(), action::post_then_free, am.get());
      } else {
        gy_async_free(am->handle);
        am->freed = true;
      }
    }
  }
  for (auto& lm : s.loops) settle(s, "teardown tasks", [&] { return lm->ran.load() == lm->submitted.load(); });
  for (auto& lm : s.loops) {
    if (!lm->file) continue;
    if (!lm->file->closed) {
      gy_file_close(lm->file->file);
      lm->file->closed = true;
    }
    if (!lm->file->verified) verify_file(s, lm.get());
  }
  // Observers: every dispatch that called a before called its after.
  for (auto& lm : s.loops) {
    std::lock_guard lock(lm->observers_mutex);
    for (auto& om : lm->observers) {
      // Variant 0 alone has both callbacks, so its counts alone can be compared. The observer is
      // removed after the wait, so that a dispatch under way can still deliver its after-callback.
      if (om.variant == 0) {
        settle(s, "after-callbacks", [&] { return om.befores.load() == om.afters.load(); });
      }
      if (!om.removed) gy_loop_remove_observer(lm->loop, om.handle);
    }
  }
  // Release: fiber loops with tasks still pending, io loops stopped.
  for (auto& lm : s.loops) {
    if (lm->fiber()) {
      // These tasks may still be pending when the conductor gives up its reference. The loop must
      // run them before it goes, which the comparison of ran and submitted below checks.
      for (int i = 0; i < 4; ++i) submit(s.conductor, lm.get());
      gy_loop_release(lm->loop);
    } else if (lm->kind == loop_kind::ui && s.p.loops[static_cast<size_t>(lm->index)].host_driven) {
      // The main thread is not inside gy_loop_run here, so a flag ends its passes where a stop
      // would end a run.
      lm->host_done = true;
    } else {
      gy_loop_stop(lm->loop, 40 + lm->index);
      lm->stop_returned = true;
    }
  }
  for (auto& lm : s.loops) {
    if (lm->kind == loop_kind::io) {
      if (lm->last_ref_off_thread) {
        // The io thread must have released its reference first, or the release below would not be
        // the last one and would not return 0.
        settle(s, "io loop to return from run", [&] { return lm->returned.load(); });
        DRIVER_CHECK(&s, gy_loop_release(lm->loop) == 0, "conductor did not hold the io loop's last reference");
        lm->conductor_released = true;
      }
      lm->runner.join();
    }
    // The ui loop is still referenced by the main thread, so run() checks its end after this
    // function has returned.
    if (lm->kind != loop_kind::ui) {
      settle(s, "loop destruction", [&] { return lm->probe.destroyed(); });
      DRIVER_CHECK(&s, lm->ran.load() == lm->submitted.load(),
                   "loop " << lm->index << " ran " << lm->ran.load() << " of " << lm->submitted.load() << " tasks");
    }
  }
  for (auto& c : s.clients) {
    for (auto& pa : c->privates) {
      DRIVER_CHECK(&s, pa.calls.load() <= pa.posts, "private async ran more often than posted");
    }
  }
}

}  // namespace

namespace {
void host_handler(int) {}
}  // namespace

std::string run(chooser& choices) {
  // On Linux the thread id of the main thread equals the process id.
  const bool main_thread = thread_id() == static_cast<long>(::getpid());
  // The host's handler, which signal watches replace while started.
  struct sigaction host {};
  host.sa_handler = &host_handler;
  sigemptyset(&host.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGUSR1, &host, &before);
  const plan p = make_plan(choices, main_thread);
  scenario s(p);
  char pattern[] = "/tmp/davevar-driver-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "cannot make a temporary directory";
  s.dir = pattern;
  for (size_t i = 0; i < p.loops.size(); ++i) {
    auto lm = std::make_unique<loop_model>();
    lm->s = &s;
    lm->index = static_cast<int>(i);
    lm->kind = p.loops[i].kind;
    s.loops.push_back(std::move(lm));
  }
  loop_model* ui = nullptr;
  for (auto& lm : s.loops) {
    if (lm->kind == loop_kind::ui) ui = lm.get();
  }
  if (ui == nullptr) {
    conduct(s);
  } else {
    // The ui loop belongs to this (the main) thread, which runs it while the
    // conductor works from another thread.
    ui->flags = loop_ui;
    ui->thread = thread_id();
    ui->loop = gy_loop_create(ui->flags);
    if (ui->loop == nullptr) {
      s.fail("ui loop was not created");
    } else {
      ui->probe.watch(ui->loop);
      std::thread conductor([&s] { conduct(s); });
      if (p.loops[static_cast<size_t>(ui->index)].host_driven) {
        // As a ui application would: its own passes over the run loop, in
        // the default mode and in a mode of its own added to the common ones.
        static const char* const own_mode = "driver-mode";
        gy_run_loop_add_common_mode(own_mode);
        for (int pass = 0; !ui->host_done.load(); ++pass) {
          // The passes are short so that host_done is noticed soon, and they alternate between the
          // modes so that the loop has to be served in both.
          gy_run_loop_run_in_mode(pass % 2 ? own_mode : gy_run_loop_default_mode, 0.002, 0);
        }
        conductor.join();
      } else {
        const int code = gy_loop_run(ui->loop);
        // Joined before the release below, as the conductor uses the loop until it returns.
        conductor.join();
        // 0 when the stop came before the run began, as for io loops.
        DRIVER_CHECK(&s, code == 40 + ui->index || code == 0, "ui gy_loop_run returned " << code);
      }
      DRIVER_CHECK(&s, gy_loop_release(ui->loop) == 0, "ui loop had other references");
      DRIVER_CHECK(&s, gy_loop_current() == nullptr, "the main thread's slot still names its ui loop");
      // Destroyed by that release; the handles that point at it weakly may
      // still be let go of by a library thread (the signal thread drops the
      // watches it told after their deliveries are queued).
      settle(s, "the ui loop and its handles to be gone", [&] { return ui->probe.destroyed(); });
    }
  }
  struct sigaction after {};
  ::sigaction(SIGUSR1, &before, &after);
  // The call above puts the caller's handler back and fetches the one it replaces. That must be
  // host_handler again, since the signal watches have been freed by now.
  DRIVER_CHECK(&s, after.sa_handler == &host_handler, "the host's SIGUSR1 handler is not back after the last watch");
  std::error_code ignored;
  std::filesystem::remove_all(s.dir, ignored);
  if (s.first_difference.empty()) return "";
  // An empty result means that the scenario passed; otherwise the plan is added so that the report
  // tells what was running.
  return s.first_difference + "\n  scenario: " + p.describe();
}

// Runs the scenario of one seed and puts the seed in front of a failure, which is what is needed
// to repeat it.
std::string run_seed(uint64_t seed) {
  seeded_chooser choices(seed);
  const std::string difference = run(choices);
  if (difference.empty()) return difference;
  return "seed " + std::to_string(seed) + ": " + difference;
}

}  // namespace driver
