/* SPDX-License-Identifier: MIT */
/* A C11 program built against the installed headers and library: it checks
 * that the library is the version of the header, runs a task on a ui loop and
 * redirects the log, as the smallest host would. */
#include <davevar.h>
#include <davevar_platform.h>
#include <stdio.h>
#include <string.h>

static int lines;

static void count_line(const char* line, void* context) {
  (void)context;
  if (strstr(line, "[libgyre]") != NULL) ++lines;
}

static void stop_loop(void* loop) { gy_loop_stop((gy_loop_opaque*)loop, 7); }

int main(void) {
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", DAVEVAR_VERSION_MAJOR, DAVEVAR_VERSION_MINOR, DAVEVAR_VERSION_PATCH);
  if (gy_version() != DAVEVAR_VERSION_HEX || strcmp(gy_version_string(), version) != 0) {
    fprintf(stderr, "header %s (0x%06x), library %s (0x%06x)\n", version, (unsigned)DAVEVAR_VERSION_HEX,
            gy_version_string(), gy_version());
    return 8;
  }
  printf("version %s\n", gy_version_string());
  if (gy_loop_current() != NULL) return 1;
  if (gy_loop_create(0) != NULL) return 2;
  gy_set_log_sink(count_line, NULL);
  gy_loop_opaque* loop = gy_loop_create(loop_ui);
  if (loop == NULL) return 3;
  gy_loop_submit(loop, stop_loop, loop);
  if (gy_loop_run(loop) != 7) return 4;
  if (gy_loop_release(loop) != 0) return 5;
  gy_set_log_sink(NULL, NULL);
  if (lines != 0) return 6; /* without loop_debug the library logs nothing */
  printf("consumer ok\n");
  return 0;
}
