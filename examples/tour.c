/* SPDX-License-Identifier: MIT */
/* A walk through davevar, printed as it happens: loops on two threads, tasks
 * across them, a repeating timer, an async handle posted from several
 * threads, serial and concurrent fiber loops, files, diagnostics, and an
 * observer timing every callback.
 *
 * Each line names the thread it was printed on: [main] (the ui loop's
 * thread), [io] (a thread of our own with an io loop), [poster] (threads that
 * only post), or [worker] (a thread of the library's pool, running a fiber
 * loop's tasks).
 */
#define _POSIX_C_SOURCE 200809L
#include <davevar.h>
#include <davevar_platform.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Main plays nine numbered scenes in order. In most of them it hands work to another thread or a
   timer, then blocks in gy_loop_run(ui) until a callback calls gy_loop_stop(ui, 0), usually
   back_on_main posted from the io thread. That stop is the hand-over point: what the other side
   wrote before posting is ready when main goes on. The ui loop must exist before the io thread
   starts, and the io loop runs from the first scene until main stops it in the last. */
static _Thread_local const char* thread_name; /* null on the library's workers */

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  /* The lock belongs to the thread and nests, so the stdio calls below can take it again without
     blocking. */
  flockfile(stdout); /* whole lines, whichever threads print at once */
  printf("  [%s] ", thread_name ? thread_name : "worker");
  vprintf(format, args);
  putchar('\n');
  funlockfile(stdout);
  va_end(args);
}

/* Seconds on the monotonic clock: differences between two calls are meaningful, and setting the
   wall clock does not disturb them. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_ms(long ms) {
  /* The remainder keeps tv_nsec below one second, as nanosleep demands: 1500 ms becomes 1 s and
     500000000 ns. */
  struct timespec t = {ms / 1000, ms % 1000 * 1000000L};
  nanosleep(&t, NULL);
}

static gy_loop_opaque* ui; /* the main thread's loop */
static gy_loop_opaque* io; /* the io thread's loop */

/* The main thread waits for the io thread by running its own loop until a
 * task posted from there stops it. */
static void back_on_main(void* message) {
  /* The message is passed as a bare pointer and read later on another thread; the callers post
     string literals, which outlive the wait. */
  say("%s", (const char*)message);
  gy_loop_stop(ui, 0);
}

/* ---- An observer timing every callback ------------------------------------ */

static const char* const kind_names[][2] = {{"task", "tasks"},
                                            {"async run", "async runs"},
                                            {"timer firing", "timer firings"},
                                            {"file completion", "file completions"}};

/* Totals for one loop, indexed by the callback's kind in the same order as kind_names. */
struct timing {
  int count[4];
  double seconds[4];
};
static struct timing ui_timing, io_timing; /* each touched only on its loop's thread */
static gy_observer_handle_opaque* ui_observer_handle;

/* The start time travels to after_callback as its context, so it lives on the heap rather than in
   a shared variable. If malloc fails the context is null, and that callback is left out of the
   totals. */
static void* before_callback(const gy_callback_info* info, void* data) {
  (void)info, (void)data;
  double* started = malloc(sizeof *started);
  if (started) *started = now();
  return started;
}

/* Takes ownership of the start time from before_callback and frees it. The data pointer is the
   struct timing given at registration, which lets both loops share these two functions. */
static void after_callback(const gy_callback_info* info, void* context, void* data) {
  struct timing* timing = data;
  double* started = context;
  if (started == NULL) return;
  timing->count[info->kind]++;
  timing->seconds[info->kind] += now() - *started;
  free(started);
}

static void show_timing(const char* loop_name, const struct timing* timing) {
  char text[256] = "";
  for (int kind = 0; kind < 4; kind++) {
    /* Skipping unused kinds also keeps the average below from dividing by zero. */
    if (timing->count[kind] == 0) continue;
    const size_t used = strlen(text);
    /* Appends at the current end of the text, with a comma once something is there. The comparison
       picks the name: 0 for the singular at a count of 1, 1 for the plural above it. 0.0003 s over
       3 tasks prints as 100 us. */
    snprintf(text + used, sizeof text - used, "%s%d %s (%.0f us on average)", used ? ", " : "", timing->count[kind],
             kind_names[kind][timing->count[kind] > 1], timing->seconds[kind] * 1e6 / timing->count[kind]);
  }
  say("the %s loop's observer saw %s", loop_name, text);
}

/* ---- The io thread ---------------------------------------------------------- */

static void* io_thread(void* arg) {
  (void)arg;
  thread_name = "io";
  /* Set before the post below, so main can use io as soon as its first gy_loop_run returns. */
  io = gy_loop_create(loop_io);
  gy_loop_submit(ui, back_on_main, "the io thread made its io loop and runs it; it told main with a task");
  /* Blocks here through all the scenes; the code it returns is the 7 main passes to gy_loop_stop
     at the end. */
  const int code = gy_loop_run(io);
  say("gy_loop_run returned %d; the io thread releases its loop and ends", code);
  gy_loop_release(io);
  return NULL;
}

/* The argument is the task's number itself, cast to a pointer, and is not to be dereferenced. */
static void io_task(void* arg) {
  say("runs task %d, posted from main (gy_loop_current() is the io loop: %s)", (int)(size_t)arg,
      gy_loop_current() == io ? "yes" : "no");
  /* Tasks run in the order posted, so number 3 is the last and its answer can release main. */
  if ((size_t)arg == 3) gy_loop_submit(ui, back_on_main, "runs the io thread's answer to the last task");
}

/* ---- A repeating timer ------------------------------------------------------ */

static double timer_started;

static void on_tick(gy_timer_opaque* timer) {
  /* The counter is a local of main, which frees the timer before that variable goes away. */
  int* ticks = gy_timer_get_data(timer);
  say("tick %d, %.0f ms after the start", ++*ticks, (now() - timer_started) * 1e3);
  if (*ticks == 3) gy_loop_stop(ui, 0);
}

/* ---- An async handle posted from several threads ---------------------------- */

enum { poster_count = 4, posts_each = 1000 };
static atomic_int waiting_items; /* filled before each post, emptied by the callback */
/* Plain ints suffice because on_async touches them on the io loop's thread alone. */
static int handled_items, async_runs;

static void on_async(gy_async_opaque* async) {
  (void)async;
  async_runs++;
  /* Reads and clears in one step, so an item added at the same moment lands in this batch or stays
     for the next. A separate load and store could wipe it out. */
  const int items = atomic_exchange(&waiting_items, 0);
  /* Without this return, an empty run after the total is reached would pass the test below again
     and post a second back_on_main, cutting short one of main's later waits. */
  if (items == 0) return; /* a run queued by a post whose item an earlier run took */
  handled_items += items;
  if (handled_items == poster_count * posts_each) {
    say("the callback ran %d time%s and picked up all %d items: posts coalesce, none is lost", async_runs,
        async_runs == 1 ? "" : "s", handled_items);
    gy_loop_submit(ui, back_on_main, "heard that every post arrived");
  }
}

static void* poster(void* async) {
  thread_name = "poster";
  for (int i = 0; i < posts_each; i++) {
    /* Counted before the post, so the run that the post causes finds the item. */
    atomic_fetch_add(&waiting_items, 1);
    gy_async_post(async);
  }
  return NULL;
}

/* ---- Fiber loops ------------------------------------------------------------ */

static gy_loop_opaque* serial;
/* One slot per concurrent task, so the tasks write without a lock; main reads them after
   gy_fiber_wait. */
static pthread_t concurrent_threads[4];

static void serial_task(void* arg) {
  say("serial task %d (gy_loop_current() is the serial fiber loop: %s)", (int)(size_t)arg,
      gy_loop_current() == serial ? "yes" : "no");
}

static void concurrent_task(void* arg) {
  concurrent_threads[(size_t)arg] = pthread_self();
  /* Keeps this worker busy so that the other tasks need threads of their own. One after another,
     the four would take 0.4 s. */
  sleep_ms(100);
}

/* Counts a thread at its first appearance only: for A, B, A the third finds an equal earlier entry
   and the result is 2. pthread_t is opaque, hence pthread_equal. */
static int distinct_threads(const pthread_t* threads, int n) {
  int distinct = 0;
  for (int i = 0; i < n; i++) {
    int seen = 0;
    for (int j = 0; j < i; j++) seen |= pthread_equal(threads[i], threads[j]);
    distinct += !seen;
  }
  return distinct;
}

/* ---- An asynchronous file read ---------------------------------------------- */

static void on_file_read(gy_file_opaque* file, long long result, gy_buf_t* buf) {
  /* The file holds no terminating null, so the precision limits the print to the bytes read. */
  say("the completion: %lld bytes, \"%.*s\"", result, (int)result, (const char*)buf->base);
  gy_file_close(file); /* allowed inside the file's own completion */
  gy_loop_submit(ui, back_on_main, "heard the read is done");
}

/* ---- Diagnostics ------------------------------------------------------------ */

static void print_log_line(const char* line, void* context) {
  (void)context;
  say("the log sink got: %s", line);
}

static void print_assertion(const char* function, const char* file, int line, const char* description, void* context) {
  (void)function, (void)file, (void)line, (void)context;
  say("the assertion handler got \"%s\" and returns, so the library carries on", description);
}

int main(void) {
  thread_name = "main";
  printf("davevar tour: each line names the thread it was printed on.\n\n");

  printf("1. Every thread that asks gets a loop: a ui loop on the main thread, io loops elsewhere.\n");
  say("a thread starts without a loop: gy_loop_current() = %p, and gy_loop_create(0) makes none: %p",
      (void*)gy_loop_current(), (void*)gy_loop_create(0));
  ui = gy_loop_create(loop_ui);
  say("gy_loop_create(loop_ui) made the ui loop; it is now this thread's current loop: %s",
      gy_loop_current() == ui ? "yes" : "no");
  pthread_t io_thread_id;
  /* Started after ui is set, because the thread's first post goes to it. */
  pthread_create(&io_thread_id, NULL, io_thread, NULL);
  gy_loop_run(ui);

  printf("\n2. An observer on each loop is told before and after every callback (a summary comes at the end).\n");
  const gy_loop_observer ui_observer = {before_callback, after_callback, &ui_timing};
  const gy_loop_observer io_observer = {before_callback, after_callback, &io_timing};
  /* This handle is kept for the removal at the end; the io loop's observer stays on until its loop
     is released. */
  ui_observer_handle = gy_loop_add_observer(ui, &ui_observer);
  gy_loop_add_observer(io, &io_observer); /* any thread may register */
  say("registered both observers");

  printf("\n3. Any thread posts tasks to a loop; they run on the loop's thread, in order.\n");
  say("posts 3 tasks to the io loop, then runs its own loop until the io thread answers");
  for (size_t i = 1; i <= 3; i++) gy_loop_submit(io, io_task, (void*)i);
  gy_loop_run(ui);

  printf("\n4. A repeating timer on the ui loop fires every 20 ms on an absolute schedule.\n");
  int ticks = 0;
  gy_timer_opaque* timer = gy_timer_create(ui);
  gy_timer_set_data(timer, &ticks);
  /* Taken just before the start, so the ticks report about 20, 40 and 60 ms. */
  timer_started = now();
  gy_timer_start(timer, on_tick, 20, 20);
  gy_loop_run(ui);
  gy_timer_free(timer);
  say("freed the timer: it never fires again");

  printf("\n5. An async handle on the io loop, posted %d times from each of %d threads.\n", posts_each, poster_count);
  gy_async_opaque* async = gy_async_create(io, on_async);
  pthread_t posters[poster_count];
  for (int i = 0; i < poster_count; i++) pthread_create(&posters[i], NULL, poster, async);
  gy_loop_run(ui);
  /* The last item can be counted, and main released, while its poster has yet to call
     gy_async_post. Joining first makes sure nobody uses the handle after it is freed. */
  for (int i = 0; i < poster_count; i++) pthread_join(posters[i], NULL);
  gy_async_free(async);

  printf("\n6. Fiber loops offer the same interface on the library's worker pool instead of a thread.\n");
  /* Stored before the first submit, since serial_task compares its current loop with it. */
  serial = gy_fiber_create(loop_serial);
  for (size_t i = 1; i <= 4; i++) gy_loop_submit(serial, serial_task, (void*)i);
  gy_fiber_wait(serial, -1);
  say("gy_fiber_wait returned: the serial loop ran its tasks one at a time, in order");
  gy_loop_release(serial);
  gy_loop_opaque* concurrent = gy_fiber_create(loop_concurrent);
  const double started = now();
  /* Numbered from 0, unlike the serial tasks, because the number is an index into
     concurrent_threads. */
  for (size_t i = 0; i < 4; i++) gy_loop_submit(concurrent, concurrent_task, (void*)i);
  gy_fiber_wait(concurrent, -1);
  say("a concurrent loop ran 4 tasks of 100 ms in %.2f s, on %d worker threads at once", now() - started,
      distinct_threads(concurrent_threads, 4));
  gy_loop_release(concurrent);

  printf(
      "\n7. Files: a transfer without a callback is one system call on the calling thread; with one,\n"
      "   a worker makes the call and the callback runs on the file's loop.\n");
  char path[64];
  /* The process id keeps two tours running at once from sharing a file. */
  snprintf(path, sizeof path, "/tmp/davevar-tour-%d.txt", (int)getpid());
  gy_file_opaque* out = gy_file_open(ui, path, file_flag_write | file_flag_create | file_flag_trunc);
  char text[] = "read back by a worker thread";
  /* strlen leaves out the terminator: 28 bytes go to the file. */
  gy_buf_t out_buf = {text, strlen(text), NULL};
  say("gy_file_write without a callback wrote %lld bytes", gy_file_write(out, NULL, &out_buf));
  gy_file_close(out);
  gy_file_opaque* in = gy_file_open(io, path, file_flag_read); /* a file of the io loop, opened from main */
  /* Filled after gy_file_pread has returned, so the buffer has to stay valid until the completion. */
  static char bytes[64];
  gy_buf_t in_buf = {bytes, sizeof bytes, NULL};
  say("gy_file_pread with a callback returned %lld at once", gy_file_pread(in, on_file_read, &in_buf, 0));
  /* Waits for on_file_read, which runs on the io thread; the file is removed after that. */
  gy_loop_run(ui);
  remove(path);

  printf("\n8. With loop_debug, misuse reaches the assertion handler and failures the log sink.\n");
  gy_set_log_sink(print_log_line, NULL);
  gy_set_assert_handler(print_assertion, NULL);
  gy_loop_opaque* debug = gy_fiber_create(loop_serial | loop_debug);
  say("gy_loop_run on a fiber loop returned %d", gy_loop_run(debug));
  say("gy_file_open of a missing file returned %p",
      (void*)gy_file_open(debug, "/nonexistent/davevar-tour", file_flag_read));
  gy_loop_release(debug);
  gy_set_log_sink(NULL, NULL);
  gy_set_assert_handler(NULL, NULL);

  printf("\n9. The end: stopping the io loop from main, and the observers' summary.\n");
  gy_loop_stop(io, 7);
  /* Once the thread has ended nothing adds to io_timing, so main can read it without a lock. */
  pthread_join(io_thread_id, NULL);
  gy_loop_remove_observer(ui, ui_observer_handle);
  say("removed the ui loop's observer: no callback from now on reaches it");
  show_timing("ui", &ui_timing);
  show_timing("io", &io_timing);
  /* Released last of the loops, as the other threads' answers were posted to it. */
  gy_loop_release(ui);
  say("released the ui loop: gy_loop_current() = %p", (void*)gy_loop_current());
  return 0;
}
