/* SPDX-License-Identifier: MIT */
/* Serves a davevar ui loop from inside a host's own epoll loop.
 *
 * The host owns the main thread and sleeps in epoll_wait. The ui loop lives
 * on the same thread: gy_run_loop_fd() polls readable whenever this thread's
 * run loop has work (a task posted from another thread, a due timer), and one
 * pass of gy_run_loop_run_in_mode then serves it. The host's own timerfd is
 * waited on alongside.
 */
#define _POSIX_C_SOURCE 200809L
#include <davevar.h>
#include <davevar_platform.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { task_count = 5, tick_count = 5 };

static _Thread_local const char* thread_name = "main thread";
static int tasks_run, ticks, done;

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, ms % 1000 * 1000000L};
  nanosleep(&t, NULL);
}

static void note_progress(void) { done = tasks_run == task_count && ticks >= tick_count; }

static void on_task(void* arg) {
  tasks_run++;
  printf("  task %d, posted from the poster thread, ran on the %s\n", (int)(intptr_t)arg, thread_name);
  note_progress();
}

static void on_tick(gy_timer_opaque* timer) {
  (void)timer;
  printf("  davevar timer tick %d on the %s\n", ++ticks, thread_name);
  note_progress();
}

static void* post_tasks(void* loop) {
  thread_name = "poster thread";
  for (intptr_t i = 1; i <= task_count; i++) {
    sleep_ms(100);
    gy_loop_submit(loop, on_task, (void*)i);
  }
  return NULL;
}

int main(void) {
  gy_loop_opaque* ui = gy_loop_create(loop_ui);
  gy_timer_opaque* timer = gy_timer_create(ui);
  gy_timer_start(timer, on_tick, 150, 150);

  const int run_loop_fd = gy_run_loop_fd();
  const int host_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  const struct itimerspec every_400_ms = {{0, 400000000L}, {0, 400000000L}};
  timerfd_settime(host_timer, 0, &every_400_ms, NULL);

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event wanted = {.events = EPOLLIN};
  wanted.data.fd = run_loop_fd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, run_loop_fd, &wanted);
  wanted.data.fd = host_timer;
  epoll_ctl(epoll, EPOLL_CTL_ADD, host_timer, &wanted);
  printf("The host waits in epoll_wait on the run loop's fd %d and on its own timerfd %d.\n", run_loop_fd, host_timer);

  pthread_t poster;
  pthread_create(&poster, NULL, post_tasks, ui);
  int wakeups = 0;
  while (!done) {
    struct epoll_event ready[2];
    const int n = epoll_wait(epoll, ready, 2, -1);
    for (int i = 0; i < n; i++) {
      if (ready[i].data.fd == run_loop_fd) {
        wakeups++;
        gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
      } else {
        uint64_t expirations;
        if (read(host_timer, &expirations, sizeof expirations) > 0) printf("  the host's own timerfd fired\n");
      }
    }
  }
  printf("Done: %d tasks and %d timer ticks were served in %d passes of the run loop, all inside epoll_wait.\n",
         tasks_run, ticks, wakeups);

  pthread_join(poster, NULL);
  gy_timer_free(timer);
  gy_loop_release(ui);
  close(epoll);
  close(host_timer);
  return 0;
}
