/* A walk through what davevar does, printed as it happens. */
#include <davevar.h>
#include <davevar_platform.h>
#include <stdio.h>
#include <string.h>

static void print_line(const char* line, void* context) {
  (void)context;
  printf("  log sink got: %s\n", line);
}

static void note_assertion(const char* function, const char* file, int line, const char* description,
                           void* context) {
  (void)context;
  printf("  assertion handler got: \"%s\" (reported by %s, %s:%d)\n", description, function, file, line);
}

int main(void) {
  printf("1. A thread starts without a loop: gy_loop_current() = %p\n", (void*)gy_loop_current());
  printf("   gy_loop_create(0) asks for neither a ui nor an io loop, so it makes none: %p\n",
         (void*)gy_loop_create(0));

  printf("2. Diagnostics go to a log sink and an assertion handler the host can replace.\n");
  gy_set_log_sink(print_line, NULL);
  gy_set_assert_handler(note_assertion, NULL);
  gy_set_log_sink(NULL, NULL);
  gy_set_assert_handler(NULL, NULL);
  return 0;
}
