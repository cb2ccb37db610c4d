/* SPDX-License-Identifier: MIT */
/* copy [-q] SRC DST: copies a file with 16 reads and writes in flight.
 *
 * The copy runs on an io loop on a thread of its own. Each of 16 slots owns a
 * 256 KiB buffer and carries one chunk of the file at a time: it reads the chunk
 * (the system call runs on a worker, or at once when the bytes are cached),
 * writes it out, then takes the next one.
 * Every completion arrives on the loop's thread, so the slots and counters
 * need no lock. A repeating timer on the same loop redraws the progress.
 *
 * A regular DST (or the regular file a symlink DST points to) is written as a
 * temporary file beside it with positioned writes, renamed over it only once
 * every byte is across; on any failure it is removed, so DST is either the
 * whole copy or left as it was. Any other DST (a character device such as
 * /dev/null, a FIFO) is opened and written into directly, in order: chunks
 * are still read 16 at a time, but each is written only after the one before
 * it.
 *
 * SIGINT and SIGTERM are heard on the loop through signal watches: the copy
 * stops, the temporary file goes, and the exit status is 128 plus the
 * signal's number, as a shell expects of a command it interrupted.
 */
#define _GNU_SOURCE /* getopt_long */
#include <davevar.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A chunk of 256 KiB makes few system calls per byte, and its writes are
 * small enough for the page cache to take in small pieces: where the kernel
 * hands out large fresh ones (as it does for 1 MiB writes), some virtual
 * machines spend several times the copy itself preparing their memory. */
enum { slot_count = 16, chunk_size = 256 << 10, bar_width = 40 };

struct copy;

/* One chunk in flight: read into `bytes`, then written from there. */
struct slot {
  struct copy* copy;
  unsigned char* bytes;
  long long pos; /* where the chunk starts, in both files */
  size_t len;
  size_t done; /* bytes of the current step (the read or the write) already across */
  int writing;
  int waiting; /* read in full, waiting for its turn to be written (in-order writes only) */
};

struct copy {
  const char* src_path;
  const char* dst_path;  /* as the user named it, for messages */
  const char* out_path;  /* what is opened: the temporary file, or DST itself */
  char target[PATH_MAX]; /* a regular DST with its symlinks resolved */
  char tmp_path[PATH_MAX + 64];
  gy_loop_opaque* loop;
  gy_file_opaque* src;
  gy_file_opaque* dst;
  long long size;
  long long next;                 /* the first byte not yet given to a slot */
  long long copied;               /* bytes read and written */
  long long written;              /* bytes the destination has taken */
  long long write_next;           /* in-order writes: where the next write starts */
  int in_order;                   /* DST is not a regular file: write it directly, in order */
  int busy;                       /* slots holding a chunk */
  int created;                    /* the temporary file is ours to remove */
  const struct slot* failed_slot; /* the first step that failed, reported once the others end */
  int failed_errno;
  int failed; /* reported: the copy is over */
  int signo;  /* the signal that ended the copy, or 0 */
  gy_signal_opaque* interrupt;
  gy_signal_opaque* terminate;
  int quiet;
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
  if (c->quiet) return;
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

/* Starts the rest of the slot's current step. */
static void transfer(struct slot* s) {
  gy_buf_t buf = {s->bytes + s->done, s->len - s->done, s};
  const long long at = s->pos + (long long)s->done;
  if (!s->writing) {
    gy_file_pread(s->copy->src, on_transfer, &buf, at);
  } else if (s->copy->in_order) {
    gy_file_write(s->copy->dst, on_transfer, &buf);
  } else {
    gy_file_pwrite(s->copy->dst, on_transfer, &buf, at);
  }
}

static void start_write(struct slot* s) {
  s->writing = 1;
  s->waiting = 0;
  s->done = 0;
  transfer(s);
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
  transfer(s);
  return 1;
}

/* Reports the step that failed once nothing is in flight any more, so that
 * the count of bytes written is final. */
static void finish_failure(struct copy* c) {
  const struct slot* s = c->failed_slot;
  if (s->writing && c->failed_errno != 0) {
    /* With 16 chunks in flight the failing one may lie past what the disk
     * took, so the message counts what was written. */
    report(c, "writing %s failed after %lld bytes written: %s", c->dst_path, c->written, strerror(c->failed_errno));
  } else if (s->writing) {
    report(c, "writing %s made no progress after %lld bytes written", c->dst_path, c->written);
  } else if (c->failed_errno != 0) {
    report(c, "reading %s failed at byte %lld: %s", c->src_path, s->pos + (long long)s->done,
           strerror(c->failed_errno));
  } else {
    report(c, "%s ended at byte %lld, before its size of %lld bytes (did it shrink?)", c->src_path,
           s->pos + (long long)s->done, c->size);
  }
  gy_loop_stop(c->loop, 1);
}

/* One slot's step is over for good: with a failure behind, the last one to
 * end reports it. */
static void slot_ended(struct copy* c) {
  if (--c->busy == 0 && c->failed_slot != NULL) finish_failure(c);
}

static void on_transfer(gy_file_opaque* file, long long result, gy_buf_t* buf) {
  struct slot* s = buf->data;
  struct copy* c = s->copy;
  (void)file;
  if (c->failed) return; /* the loop is stopping; the files' close drops what still comes */
  if (s->writing && result > 0) c->written += result;
  if (c->failed_slot != NULL) { /* a step failed: let what is in flight end, start nothing */
    slot_ended(c);
    return;
  }
  if (result <= 0) {
    c->failed_slot = s;
    c->failed_errno = result < 0 ? errno : 0;
    for (int i = 0; i < slot_count; i++) { /* read, waiting for a write that will not come */
      if (c->slots[i].waiting) {
        c->slots[i].waiting = 0;
        c->busy--;
      }
    }
    slot_ended(c);
    return;
  }

  s->done += (size_t)result;
  if (s->done < s->len) { /* a short read or write: carry on with the rest */
    transfer(s);
    return;
  }
  if (!s->writing) { /* the chunk is in: write it out, when its turn has come */
    if (c->in_order && s->pos != c->write_next) {
      s->waiting = 1;
    } else {
      start_write(s);
    }
    return;
  }
  c->copied += (long long)s->len;
  c->busy--;
  if (c->in_order) {
    c->write_next += (long long)s->len;
    for (int i = 0; i < slot_count; i++) {
      if (c->slots[i].waiting && c->slots[i].pos == c->write_next) start_write(&c->slots[i]);
    }
  }
  if (!take_chunk(s) && c->busy == 0 && !c->failed) gy_loop_stop(c->loop, 0);
}

static void on_tick(gy_timer_opaque* timer) { show_progress(gy_timer_get_data(timer)); }

static void on_signal(gy_signal_opaque* sig, int signo, void* data) {
  struct copy* c = data;
  (void)sig;
  if (c->tty && c->shown_percent >= 0) fputc('\n', stderr); /* leave the progress bar's line */
  c->signo = signo;
  c->failed = 1; /* completions still to come are ignored */
  gy_loop_stop(c->loop, 1);
}

/* The copy's thread: opens both files on its io loop, keeps every slot busy
 * until the last chunk is written or something fails, then closes both. */
static void* run_copy(void* arg) {
  struct copy* c = arg;
  c->loop = gy_loop_create(loop_io);
  /* Heard before the temporary file exists, so that no signal can leave it
   * behind. They stay started after the loop is gone, until main has removed
   * the file: a second Ctrl-C then does nothing instead of killing the
   * process with the file still there. */
  c->interrupt = gy_signal_create(c->loop, SIGINT);
  c->terminate = gy_signal_create(c->loop, SIGTERM);
  const int flags = c->in_order ? file_flag_write : file_flag_write | file_flag_create | file_flag_excl;
  if (gy_signal_start(c->interrupt, on_signal, c) != 0 || gy_signal_start(c->terminate, on_signal, c) != 0) {
    report(c, "cannot watch SIGINT and SIGTERM: %s", strerror(errno));
  } else if ((c->src = gy_file_open(c->loop, c->src_path, file_flag_read)) == NULL) {
    report(c, "cannot open %s: %s", c->src_path, strerror(errno));
  } else if ((c->dst = gy_file_open(c->loop, c->out_path, flags)) == NULL) {
    if (c->in_order) {
      report(c, "cannot write %s: %s", c->dst_path, strerror(errno));
    } else {
      report(c, "cannot write %s (creating %s): %s", c->dst_path, c->tmp_path, strerror(errno));
    }
  } else {
    c->created = !c->in_order;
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

static void usage(FILE* out) {
  fputs("usage: copy [-q] SRC DST\n", out);
  if (out != stdout) return;
  fputs(
      "Copies the regular file SRC to DST, 4 MiB in flight.\n"
      "A regular DST is replaced only once the whole copy is across; a symlink is\n"
      "followed to its target; a device or FIFO is written into directly.\n"
      "  -q, --quiet  no progress and no summary, only errors\n"
      "  -h, --help   this text\n",
      out);
}

/* Decides what DST means: a file to write in place (device, FIFO), or a
 * regular file (perhaps reached through symlinks) to replace by way of a
 * temporary file beside it. False, with the reason reported, if there is
 * nothing to write to. */
static int resolve_destination(struct copy* c, const struct stat* src_stat) {
  struct stat dst_stat, link_stat;
  const char* slash = strrchr(c->dst_path, '/');
  if ((slash && slash[1] == '\0') || (stat(c->dst_path, &dst_stat) == 0 && S_ISDIR(dst_stat.st_mode))) {
    report(c, "%s is a directory; name the file to write", c->dst_path);
    return 0;
  }
  const char* path = c->dst_path;
  if (stat(c->dst_path, &dst_stat) == 0) {
    if (dst_stat.st_dev == src_stat->st_dev && dst_stat.st_ino == src_stat->st_ino) {
      report(c, "%s and %s are the same file", c->src_path, c->dst_path);
      return 0;
    }
    if (!S_ISREG(dst_stat.st_mode)) {
      c->in_order = 1;
      c->out_path = c->dst_path;
      return 1;
    }
    if (realpath(c->dst_path, c->target) == NULL) {
      report(c, "cannot resolve %s: %s", c->dst_path, strerror(errno));
      return 0;
    }
    path = c->target;
  } else if (lstat(c->dst_path, &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    report(c, "not writing through the dangling symlink %s", c->dst_path);
    return 0;
  } else {
    snprintf(c->target, sizeof c->target, "%s", c->dst_path);
  }
  slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const int folder = (int)(name - path);
  if (snprintf(c->tmp_path, sizeof c->tmp_path, "%.*s.%s.%ld.part", folder, path, name, (long)getpid()) >=
      (int)sizeof c->tmp_path) {
    report(c, "%s: name too long", c->dst_path);
    return 0;
  }
  c->out_path = c->tmp_path;
  return 1;
}

int main(int argc, char** argv) {
  static struct copy c;
  static const struct option options[] = {
      {"quiet", no_argument, NULL, 'q'}, {"help", no_argument, NULL, 'h'}, {NULL, 0, NULL, 0}};
  for (int option; (option = getopt_long(argc, argv, "qh", options, NULL)) != -1;) {
    if (option == 'q') {
      c.quiet = 1;
    } else if (option == 'h') {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (argc - optind != 2) {
    usage(stderr);
    return 2;
  }
  c.src_path = argv[optind];
  c.dst_path = argv[optind + 1];
  c.tty = isatty(STDERR_FILENO);
  c.shown_percent = -1;

  struct stat src_stat;
  if (stat(c.src_path, &src_stat) != 0) {
    report(&c, "cannot open %s: %s", c.src_path, strerror(errno));
    return 1;
  }
  if (!S_ISREG(src_stat.st_mode)) {
    report(&c, "%s is not a regular file", c.src_path);
    return 1;
  }
  if (!resolve_destination(&c, &src_stat)) return 1;

  pthread_t thread;
  pthread_create(&thread, NULL, run_copy, &c);
  pthread_join(thread, NULL);

  if (!c.in_order) {
    if (!c.failed && chmod(c.tmp_path, src_stat.st_mode & 07777) != 0) {
      report(&c, "cannot set the mode of %s: %s", c.tmp_path, strerror(errno));
    }
    if (!c.failed && rename(c.tmp_path, c.target) != 0) {
      report(&c, "cannot rename %s to %s: %s", c.tmp_path, c.target, strerror(errno));
    }
  }
  if (c.failed && c.created) unlink(c.tmp_path);
  gy_signal_free(c.interrupt);
  gy_signal_free(c.terminate);
  if (c.signo != 0) return 128 + c.signo;
  if (c.failed) return 1;
  if (c.quiet) return 0;
  if (c.tty) fputc('\n', stderr);
  printf("copied %lld bytes in %.2f s (%.1f MB/s)\n", c.size, now() - c.started, megabytes_per_second(&c));
  return 0;
}
