/* SPDX-License-Identifier: MIT */
/* Serves a davevar ui loop from inside GLib's main loop.
 *
 * GLib owns the main thread and sleeps in g_main_loop_run. The ui loop lives
 * on the same thread: a GLib fd watch on gy_run_loop_fd() fires whenever this
 * thread's run loop has work (a task posted from another thread, a due
 * timer), and one pass of gy_run_loop_run_in_mode then serves it. A GLib
 * timeout of the host's own runs alongside.
 */
#define _POSIX_C_SOURCE 200809L
#include <davevar.h>
#include <davevar_platform.h>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

enum { task_count = 5, tick_count = 5 };

static _Thread_local const char* thread_name = "main thread";
static GMainLoop* main_loop;
static int tasks_run, ticks, wakeups;

static void note_progress(void) {
  if (tasks_run == task_count && ticks >= tick_count) g_main_loop_quit(main_loop);
}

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
    g_usleep(100 * 1000);
    gy_loop_submit(loop, on_task, (void*)i);
  }
  return NULL;
}

static gboolean on_run_loop_ready(gint fd, GIOCondition condition, gpointer data) {
  (void)fd, (void)condition, (void)data;
  wakeups++;
  gy_run_loop_run_in_mode(gy_run_loop_default_mode, 0, 0);
  return G_SOURCE_CONTINUE;
}

static gboolean on_host_timeout(gpointer data) {
  (void)data;
  printf("  GLib's own timeout fired\n");
  return G_SOURCE_CONTINUE;
}

int main(void) {
  gy_loop_opaque* ui = gy_loop_create(loop_ui);
  gy_timer_opaque* timer = gy_timer_create(ui);
  gy_timer_start(timer, on_tick, 150, 150);

  main_loop = g_main_loop_new(NULL, FALSE);
  const guint watch = g_unix_fd_add(gy_run_loop_fd(), G_IO_IN, on_run_loop_ready, NULL);
  const guint host_timeout = g_timeout_add(400, on_host_timeout, NULL);
  printf("GLib's main loop watches the run loop's fd %d next to a timeout of its own.\n", gy_run_loop_fd());

  pthread_t poster;
  pthread_create(&poster, NULL, post_tasks, ui);
  g_main_loop_run(main_loop);
  printf("Done: %d tasks and %d timer ticks were served in %d passes of the run loop, all inside GLib.\n", tasks_run,
         ticks, wakeups);

  pthread_join(poster, NULL);
  g_source_remove(host_timeout);
  g_source_remove(watch);
  g_main_loop_unref(main_loop);
  gy_timer_free(timer);
  gy_loop_release(ui);
  return 0;
}
