/* copy SRC DST: copies a file with 16 positioned reads and writes in flight.
 *
 * The copy runs on an io loop on a thread of its own. Each of 16 slots owns a
 * 1 MiB buffer and carries one chunk of the file at a time: it reads the chunk
 * (the system call runs on a worker), writes it out, then takes the next one.
 * Every completion arrives on the loop's thread, so the slots and counters
 * need no lock. A repeating timer on the same loop redraws the progress.
 *
 * The bytes go to a temporary file beside DST, renamed to DST only once every
 * byte is across; on any failure it is removed, so DST is either the whole
 * copy or left as it was.
 */
#define _POSIX_C_SOURCE 200809L
#include <davevar.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { slot_count = 16, chunk_size = 1 << 20, bar_width = 40 };

struct copy;

/* One chunk in flight: read into `bytes`, then written from there. */
struct slot {
  struct copy* copy;
  unsigned char* bytes;
  long long pos; /* where the chunk starts, in both files */
  size_t len;
  size_t done; /* bytes of the current step (the read or the write) already across */
  int writing;
};

struct copy {
  const char* src_path;
  const char* dst_path;
  char tmp_path[4096];
  gy_loop_opaque* loop;
  gy_file_opaque* src;
  gy_file_opaque* dst;
  long long size;
  long long next;   /* the first byte not yet given to a slot */
  long long copied; /* bytes read and written */
  int busy;         /* slots holding a chunk */
  int created;      /* the temporary file is ours to remove */
  int failed;
  int tty;
  int shown_percent;
  double started;
  struct slot slots[slot_count];
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double megabytes_per_second(const struct copy* c) {
  const double seconds = now() - c->started;
  return seconds > 0 ? (double)c->copied / 1e6 / seconds : 0;
}

static void show_progress(struct copy* c) {
  const int percent = c->size > 0 ? (int)(c->copied * 100 / c->size) : 100;
  if (c->tty) {
    static const char filled[] = "########################################";
    static const char empty[] = "........................................";
    const int n = percent * bar_width / 100;
    fprintf(stderr, "\r[%.*s%.*s] %3d%% %8.1f MB/s", n, filled, bar_width - n, empty, percent, megabytes_per_second(c));
  } else if (percent != c->shown_percent) {
    fprintf(stderr, "%d%%\n", percent);
  }
  c->shown_percent = percent;
}

static void report(struct copy* c, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (c->tty && c->shown_percent >= 0) fputc('\n', stderr); /* leave the progress bar's line */
  fputs("copy: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  c->failed = 1;
}

static void on_transfer(gy_file_opaque* file, long long result, gy_buf_t* buf);

/* Starts the rest of the slot's current step; with a null `done` it is one
 * system call made here, and its result is returned. */
static long long transfer(struct slot* s, void (*done)(gy_file_opaque*, long long, gy_buf_t*)) {
  gy_buf_t buf = {s->bytes + s->done, s->len - s->done, s};
  const long long at = s->pos + (long long)s->done;
  return s->writing ? gy_file_pwrite(s->copy->dst, done, &buf, at) : gy_file_pread(s->copy->src, done, &buf, at);
}

/* Gives the slot the next chunk and starts reading it; false when none is left. */
static int take_chunk(struct slot* s) {
  struct copy* c = s->copy;
  if (c->next >= c->size) return 0;
  if (s->bytes == NULL && (s->bytes = malloc(chunk_size)) == NULL) {
    report(c, "out of memory");
    gy_loop_stop(c->loop, 1);
    return 0;
  }
  s->pos = c->next;
  s->len = c->size - c->next < chunk_size ? (size_t)(c->size - c->next) : chunk_size;
  s->done = 0;
  s->writing = 0;
  c->next += (long long)s->len;
  c->busy++;
  transfer(s, on_transfer);
  return 1;
}

static void on_transfer(gy_file_opaque* file, long long result, gy_buf_t* buf) {
  struct slot* s = buf->data;
  struct copy* c = s->copy;
  (void)file;
  if (c->failed) return; /* the loop is stopping; the files' close drops what still comes */

  /* A completion carries no errno: repeating the transfer synchronously tells
   * why it failed (ENOSPC on a full disk), or gets it done if the fault passed. */
  if (result < 0) result = transfer(s, NULL);
  if (result <= 0) {
    const char* path = s->writing ? c->dst_path : c->src_path;
    if (result < 0) {
      report(c, "%s %s failed at byte %lld: %s", s->writing ? "writing" : "reading", path, s->pos + (long long)s->done,
             strerror(errno));
    } else if (s->writing) {
      report(c, "writing %s made no progress at byte %lld", path, s->pos + (long long)s->done);
    } else {
      report(c, "%s ended at byte %lld, before its size of %lld bytes (did it shrink?)", path,
             s->pos + (long long)s->done, c->size);
    }
    gy_loop_stop(c->loop, 1);
    return;
  }

  s->done += (size_t)result;
  if (s->done < s->len) { /* a short read or write: carry on with the rest */
    transfer(s, on_transfer);
    return;
  }
  if (!s->writing) { /* the chunk is in: write it out */
    s->writing = 1;
    s->done = 0;
    transfer(s, on_transfer);
    return;
  }
  c->copied += (long long)s->len;
  c->busy--;
  if (!take_chunk(s) && c->busy == 0 && !c->failed) gy_loop_stop(c->loop, 0);
}

static void on_tick(gy_timer_opaque* timer) { show_progress(gy_timer_get_data(timer)); }

/* The copy's thread: opens both files on its io loop, keeps every slot busy
 * until the last chunk is written or something fails, then closes both. */
static void* run_copy(void* arg) {
  struct copy* c = arg;
  c->loop = gy_loop_create(loop_io);
  c->src = gy_file_open(c->loop, c->src_path, file_flag_read);
  if (c->src == NULL) {
    report(c, "cannot open %s: %s", c->src_path, strerror(errno));
  } else if ((c->dst = gy_file_open(c->loop, c->tmp_path, file_flag_write | file_flag_create | file_flag_excl)) ==
             NULL) {
    report(c, "cannot write %s (creating %s): %s", c->dst_path, c->tmp_path, strerror(errno));
  } else {
    c->created = 1;
    gy_timer_opaque* tick = gy_timer_create(c->loop);
    gy_timer_set_data(tick, c);
    gy_timer_start(tick, on_tick, 100, 100);
    c->size = gy_file_size(c->src);
    c->started = now();
    for (int i = 0; i < slot_count; i++) {
      c->slots[i].copy = c;
      take_chunk(&c->slots[i]);
    }
    if (c->busy > 0) gy_loop_run(c->loop);
    gy_timer_free(tick);
    if (!c->failed) show_progress(c);
  }
  /* Closing waits for system calls still under way on the caller's buffers,
   * so only then may the buffers go. */
  if (c->src != NULL) gy_file_close(c->src);
  if (c->dst != NULL) gy_file_close(c->dst);
  for (int i = 0; i < slot_count; i++) free(c->slots[i].bytes);
  gy_loop_release(c->loop);
  return NULL;
}

int main(int argc, char** argv) {
  static struct copy c;
  if (argc != 3) {
    fprintf(stderr, "usage: copy SRC DST\n");
    return 2;
  }
  c.src_path = argv[1];
  c.dst_path = argv[2];
  c.tty = isatty(STDERR_FILENO);
  c.shown_percent = -1;

  struct stat src_stat, dst_stat;
  if (stat(c.src_path, &src_stat) != 0) {
    report(&c, "cannot open %s: %s", c.src_path, strerror(errno));
    return 1;
  }
  if (!S_ISREG(src_stat.st_mode)) {
    report(&c, "%s is not a regular file", c.src_path);
    return 1;
  }
  const char* slash = strrchr(c.dst_path, '/');
  const char* name = slash ? slash + 1 : c.dst_path;
  if (*name == '\0' || (stat(c.dst_path, &dst_stat) == 0 && S_ISDIR(dst_stat.st_mode))) {
    report(&c, "%s is a directory; name the file to write", c.dst_path);
    return 1;
  }
  const int folder = (int)(name - c.dst_path);
  if (snprintf(c.tmp_path, sizeof c.tmp_path, "%.*s.%s.%ld.part", folder, c.dst_path, name, (long)getpid()) >=
      (int)sizeof c.tmp_path) {
    report(&c, "%s: name too long", c.dst_path);
    return 1;
  }

  pthread_t thread;
  pthread_create(&thread, NULL, run_copy, &c);
  pthread_join(thread, NULL);

  if (!c.failed && chmod(c.tmp_path, src_stat.st_mode & 07777) != 0) {
    report(&c, "cannot set the mode of %s: %s", c.tmp_path, strerror(errno));
  }
  if (!c.failed && rename(c.tmp_path, c.dst_path) != 0) {
    report(&c, "cannot rename %s to %s: %s", c.tmp_path, c.dst_path, strerror(errno));
  }
  if (c.failed) {
    if (c.created) unlink(c.tmp_path);
    return 1;
  }
  if (c.tty) fputc('\n', stderr);
  printf("copied %lld bytes in %.2f s (%.1f MB/s)\n", c.size, now() - c.started, megabytes_per_second(&c));
  return 0;
}
