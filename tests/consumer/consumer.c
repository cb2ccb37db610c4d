/* A C11 program built against the installed headers and library. */
#include <davevar.h>
#include <davevar_platform.h>
#include <stdio.h>
#include <string.h>

static int lines;

static void count_line(const char* line, void* context) {
  (void)context;
  if (strstr(line, "[libgyre]") != NULL) ++lines;
}

int main(void) {
  if (gy_loop_current() != NULL) return 1;
  if (gy_loop_create(0) != NULL) return 2;
  gy_set_log_sink(count_line, NULL);
  gy_set_log_sink(NULL, NULL);
  printf("consumer ok\n");
  return 0;
}
