/* A walk through what davevar does, printed as it happens. */
#include <davevar.h>
#include <davevar_platform.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void print_line(const char* line, void* context) {
  (void)context;
  printf("  log sink got: %s\n", line);
}

static void note_assertion(const char* function, const char* file, int line, const char* description, void* context) {
  (void)context;
  printf("  assertion handler got: \"%s\" (reported by %s, %s:%d)\n", description, function, file, line);
}

/* ---- Loops on two threads ------------------------------------------------ */

static _Thread_local const char* thread_name = "main";
static pthread_mutex_t io_ready_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t io_ready = PTHREAD_COND_INITIALIZER;
static gy_loop_opaque* io_loop;

static void* io_thread_main(void* arg) {
  (void)arg;
  thread_name = "io";
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  pthread_mutex_lock(&io_ready_mutex);
  io_loop = loop;
  pthread_cond_signal(&io_ready);
  pthread_mutex_unlock(&io_ready_mutex);
  int code = gy_loop_run(loop);
  printf("   [%s thread] gy_loop_run returned %d; the thread drops its reference and ends\n", thread_name, code);
  gy_loop_release(loop);
  return NULL;
}

static void io_task(void* arg) {
  printf("   [%s thread] runs task %d, posted from the main thread\n", thread_name, *(int*)arg);
}

static void stop_current_loop(void* arg) {
  printf("   [%s thread] the last task stops its loop with code %d\n", thread_name, *(int*)arg);
  gy_loop_stop(gy_loop_current(), *(int*)arg);
}

static void tick(gy_timer_opaque* timer) {
  static int ticks;
  printf("   [%s thread] timer tick %d\n", thread_name, ++ticks);
  if (ticks == 3) gy_loop_stop((gy_loop_opaque*)gy_timer_get_data(timer), ticks);
}

/* ---- A file read on a worker, completed on the loop ----------------------- */

static void on_file_read(gy_file_opaque* file, long long result, gy_buf_t* buf) {
  (void)file;
  printf("   [%s thread] the completion: %lld bytes, \"%.*s\"\n", thread_name, result, (int)result,
         (const char*)buf->base);
  gy_loop_stop((gy_loop_opaque*)buf->data, 0);
}

static void read_a_file(void) {
  gy_loop_opaque* loop = gy_loop_create(loop_io);
  char path[64];
  snprintf(path, sizeof path, "/tmp/davevar-tour-%d.txt", (int)getpid());
  gy_file_opaque* file =
      gy_file_open(loop, path, file_flag_read | file_flag_write | file_flag_create | file_flag_trunc);
  if (file == NULL) {
    printf("   cannot open %s\n", path);
    gy_loop_release(loop);
    return;
  }
  char text[] = "read back by a worker thread";
  gy_buf_t out = {text, strlen(text), NULL};
  printf("   without a callback, gy_file_write is one system call on this thread: %lld bytes\n",
         gy_file_write(file, NULL, &out));
  char bytes[64];
  gy_buf_t in = {bytes, sizeof bytes, loop};
  printf("   with one, gy_file_pread returns %lld at once; a worker makes the read\n",
         gy_file_pread(file, on_file_read, &in, 0));
  gy_loop_run(loop);
  gy_file_close(file);
  gy_loop_release(loop);
  remove(path);
}

/* ---- Fiber loops: tasks on the worker pool, no thread of their own --------- */

static gy_loop_opaque* serial_fiber;
static atomic_int concurrent_ran;

static void serial_step(void* arg) {
  printf("   [worker] serial task %d; its current loop is the fiber loop: %s\n", *(int*)arg,
         gy_loop_current() == serial_fiber ? "yes" : "no");
}

static void concurrent_step(void* arg) {
  (void)arg;
  atomic_fetch_add(&concurrent_ran, 1);
}

static void run_fiber_loops(void) {
  static int steps[] = {1, 2, 3};
  serial_fiber = gy_fiber_create(loop_serial);
  for (int i = 0; i < 3; ++i) gy_loop_submit(serial_fiber, serial_step, &steps[i]);
  gy_fiber_wait(serial_fiber, -1);
  printf("   gy_fiber_wait(loop, -1) returned after all three; gy_loop_run is refused: %d\n",
         gy_loop_run(serial_fiber));
  gy_loop_release(serial_fiber);

  gy_loop_opaque* concurrent = gy_fiber_create(loop_concurrent);
  for (int i = 0; i < 1000; ++i) gy_loop_submit(concurrent, concurrent_step, NULL);
  gy_fiber_wait(concurrent, -1);
  printf("   a concurrent fiber loop ran %d tasks, several at once on the pool's workers\n",
         atomic_load(&concurrent_ran));
  gy_loop_release(concurrent);
}

int main(void) {
  printf("1. A thread starts without a loop: gy_loop_current() = %p\n", (void*)gy_loop_current());
  printf("   gy_loop_create(0) asks for neither a ui nor an io loop, so it makes none: %p\n", (void*)gy_loop_create(0));

  printf("2. Diagnostics go to a log sink and an assertion handler the host can replace.\n");
  gy_set_log_sink(print_line, NULL);
  gy_set_assert_handler(note_assertion, NULL);
  gy_set_log_sink(NULL, NULL);
  gy_set_assert_handler(NULL, NULL);

  printf("3. An io loop runs on a thread of its own; the main thread posts tasks to it.\n");
  pthread_t io_thread;
  pthread_create(&io_thread, NULL, io_thread_main, NULL);
  pthread_mutex_lock(&io_ready_mutex);
  while (io_loop == NULL) pthread_cond_wait(&io_ready, &io_ready_mutex);
  pthread_mutex_unlock(&io_ready_mutex);
  static int numbers[] = {1, 2, 3, 42};
  for (int i = 0; i < 3; ++i) gy_loop_submit(io_loop, io_task, &numbers[i]);
  gy_loop_submit(io_loop, stop_current_loop, &numbers[3]);
  pthread_join(io_thread, NULL);

  printf("4. A ui loop on the main thread, with a timer that fires every 20 ms.\n");
  gy_loop_opaque* ui = gy_loop_create(loop_ui);
  gy_timer_opaque* timer = gy_timer_create(ui);
  gy_timer_set_data(timer, ui);
  gy_timer_start(timer, tick, 20, 20);
  printf("   [%s thread] gy_loop_run returned %d after the third tick\n", thread_name, gy_loop_run(ui));
  gy_timer_free(timer);
  gy_loop_release(ui);
  printf("   the last reference is gone: gy_loop_current() = %p\n", (void*)gy_loop_current());

  printf("5. A file read runs on a worker thread and completes on the loop's thread.\n");
  read_a_file();

  printf("6. Fiber loops run their tasks on a worker pool: one at a time in order, or several at once.\n");
  run_fiber_loops();
  return 0;
}
