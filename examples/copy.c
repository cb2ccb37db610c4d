/* SPDX-License-Identifier: MIT */
/* copy [-q] SRC DST: copies a file with 16 reads and writes in flight, as
 * cp SRC DST would.
 *
 * The copy runs on an io loop on the main thread. Each of 16 slots owns a
 * 256 KiB buffer and carries one chunk of the file at a time: it reads the chunk
 * (the system call runs on a worker, or at once when the bytes are cached),
 * writes it out, then takes the next one.
 * Every completion arrives on the loop's thread, so the slots and counters
 * need no lock. A repeating timer on the same loop redraws the progress.
 *
 * What DST means is what it means to cp. A directory gets a file of SRC's
 * name in it. An existing regular file (or the one a symlink leads to) is
 * written in place, truncated first, so that it keeps its inode, its mode and
 * its other links; one we may not write is refused, nothing changed. A new
 * file is written as a temporary file beside it, given SRC's mode less the
 * umask and renamed into place only once every byte is across; on any
 * failure it is removed, so a new DST is either the whole copy or absent.
 * Any other DST (a character device such as /dev/null, a FIFO) is written
 * into directly, in order: chunks are still read 16 at a time, but each is
 * written only after the one before it.
 *
 * The size SRC claims is only where reading is planned to end: the copy
 * reads on until a read finds the end, so files of /proc and /sys, whose
 * sizes say nothing, come across whole. A sparse SRC (fewer blocks on disk
 * than its size needs) keeps its holes in a regular DST: only its data
 * (SEEK_DATA, SEEK_HOLE) is read, and blocks of zeros in it are not written.
 *
 * SIGINT, SIGTERM and SIGHUP are heard on the loop through signal watches:
 * the copy stops, the temporary file goes, and the exit status is 128 plus
 * the signal's number, as a shell expects of a command it interrupted.
 */
#define _GNU_SOURCE /* getopt_long, SEEK_DATA */
#include <davevar.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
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
 * machines spend several times the copy itself preparing their memory. A
 * block of zeros is left a hole only whole, as file systems allocate. */
enum { slot_count = 16, chunk_size = 256 << 10, bar_width = 40, hole_block = 4096, signal_count = 3 };

static const int watched_signals[signal_count] = {SIGINT, SIGTERM, SIGHUP};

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
  int probe;   /* the chunk lies past the size SRC claimed */
};

/* A run of SRC's data, [start, end). */
struct extent {
  long long start, end;
};

struct copy {
  const char* src_path;
  const char* dst_path;  /* as the user named it (with SRC's name when it is a directory), for messages */
  const char* out_path;  /* what is opened: the temporary file, or DST itself */
  char joined[PATH_MAX]; /* DST/NAME for a DST that is a directory */
  char tmp_path[PATH_MAX + 64];
  gy_loop_opaque* loop;
  gy_file_opaque* src;
  gy_file_opaque* dst;
  long long size;         /* what SRC claims, where reading is planned to end */
  long long end;          /* where a read found SRC's end, -1 until one has */
  long long next;         /* the first byte not yet given to a slot */
  long long copied;       /* bytes read and written, holes included */
  long long written;      /* bytes the destination has taken */
  long long write_next;   /* in-order writes: where the next write starts */
  struct extent* extents; /* SRC's data below `size`, in order */
  int extent_count;
  int extent_next;                /* the first extent not wholly given to slots */
  int probing;                    /* a slot holds a chunk past the claimed size */
  int sparse;                     /* holes and blocks of zeros are left holes */
  int in_order;                   /* DST is not a regular file: write it directly, in order */
  int in_place;                   /* DST is an existing regular file, written where it is */
  int busy;                       /* slots holding a chunk */
  int created;                    /* the temporary file is ours to remove */
  const struct slot* failed_slot; /* the first step that failed, reported once the others end */
  int failed_errno;
  int failed; /* reported: the copy is over */
  int signo;  /* the signal that ended the copy, or 0 */
  gy_signal_opaque* signals[signal_count];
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
  /* A file longer than it claimed is done when it is done. */
  const long long total = c->size > c->copied ? c->size : c->copied;
  const int percent = total > 0 ? (int)(c->copied * 100 / total) : 100;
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
static void chunk_written(struct slot* s);

static int all_zero(const unsigned char* bytes, size_t n) {
  return n > 0 && bytes[0] == 0 && memcmp(bytes, bytes + 1, n - 1) == 0;
}

/* Starts the rest of the slot's current step. Writing a sparse copy, blocks
 * of zeros are stepped over, and a write ends at the next one. */
static void transfer(struct slot* s) {
  struct copy* c = s->copy;
  size_t len = s->len - s->done;
  if (s->writing && c->sparse) {
    while (s->done < s->len &&
           all_zero(s->bytes + s->done, s->len - s->done < hole_block ? s->len - s->done : hole_block)) {
      s->done += s->len - s->done < hole_block ? s->len - s->done : hole_block;
    }
    if (s->done == s->len) {
      chunk_written(s);
      return;
    }
    len = 0;
    while (s->done + len < s->len) {
      const size_t block = s->len - s->done - len < hole_block ? s->len - s->done - len : hole_block;
      if (len > 0 && all_zero(s->bytes + s->done + len, block)) break;
      len += block;
    }
  }
  gy_buf_t buf = {s->bytes + s->done, len, s};
  const long long at = s->pos + (long long)s->done;
  if (!s->writing) {
    gy_file_pread(c->src, on_transfer, &buf, at);
  } else if (c->in_order) {
    gy_file_write(c->dst, on_transfer, &buf);
  } else {
    gy_file_pwrite(c->dst, on_transfer, &buf, at);
  }
}

static void start_write(struct slot* s) {
  s->writing = 1;
  s->waiting = 0;
  s->done = 0;
  transfer(s);
}

/* Moves c->next to the next byte to read, over holes; false when there is
 * none: the end has been found and reached. Past the size SRC claimed, reads
 * go on until one finds the end, one chunk at a time: most files end there,
 * and the few that do not (/proc, /sys) are small. */
static int skip_to_data(struct copy* c) {
  if (c->end >= 0 && c->next >= c->end) return 0;
  while (c->extent_next < c->extent_count && c->next >= c->extents[c->extent_next].end) c->extent_next++;
  const long long data = c->extent_next < c->extent_count ? c->extents[c->extent_next].start
                         : c->next < c->size              ? c->size
                                                          : c->next;
  if (c->next < data) {
    c->copied += data - c->next;
    c->next = data;
  }
  return (c->end < 0 || c->next < c->end) && !(c->probing && c->next >= c->size);
}

/* Gives the slot the next chunk and starts reading it; false when none is left. */
static int take_chunk(struct slot* s) {
  struct copy* c = s->copy;
  if (!skip_to_data(c)) return 0;
  if (s->bytes == NULL && (s->bytes = malloc(chunk_size)) == NULL) {
    report(c, "out of memory");
    gy_loop_stop(c->loop, 1);
    return 0;
  }
  long long limit = c->next + chunk_size;
  if (c->extent_next < c->extent_count && c->extents[c->extent_next].end < limit) {
    limit = c->extents[c->extent_next].end;
  }
  s->pos = c->next;
  s->len = (size_t)(limit - c->next);
  s->done = 0;
  s->writing = 0;
  s->probe = s->pos >= c->size;
  c->probing |= s->probe;
  c->next = limit;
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
  } else {
    report(c, "reading %s failed at byte %lld: %s", c->src_path, s->pos + (long long)s->done,
           strerror(c->failed_errno));
  }
  gy_loop_stop(c->loop, 1);
}

/* One slot's step is over for good: with a failure behind, the last one to
 * end reports it. */
static void slot_ended(struct copy* c) {
  if (--c->busy == 0 && c->failed_slot != NULL) finish_failure(c);
}

/* The slot carries nothing now: the next chunk, or the end of the copy. */
static void slot_free(struct slot* s) {
  struct copy* c = s->copy;
  c->busy--;
  if (s->probe) c->probing = s->probe = 0;
  if (!take_chunk(s) && c->busy == 0 && !c->failed) gy_loop_stop(c->loop, 0);
}

/* The chunk is across: the in-order writes waiting for it may go. */
static void chunk_written(struct slot* s) {
  struct copy* c = s->copy;
  c->copied += (long long)s->len;
  if (c->in_order) {
    c->write_next += (long long)s->len;
    for (int i = 0; i < slot_count; i++) {
      if (c->slots[i].waiting && c->slots[i].pos == c->write_next) start_write(&c->slots[i]);
    }
  }
  slot_free(s);
}

/* A read found the end of SRC at `at`: the chunk ends there, and so does
 * the copy. */
static void found_end(struct slot* s, long long at) {
  struct copy* c = s->copy;
  if (c->end < 0 || at < c->end) c->end = at;
  s->len = s->done;
  if (s->len == 0) {
    slot_free(s);
  } else if (c->in_order && s->pos != c->write_next) {
    s->waiting = 1;
  } else {
    start_write(s);
  }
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
  if (result == 0 && !s->writing) {
    found_end(s, s->pos + (long long)s->done);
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
  chunk_written(s);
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

/* Where SRC holds data below its size, from SEEK_DATA and SEEK_HOLE on a
 * sparse file; one extent for the whole size otherwise, or where the file
 * system cannot say. False when out of memory. */
static int find_extents(struct copy* c, int fd) {
  int room = 1;
  c->extents = malloc(sizeof *c->extents);
  if (c->extents == NULL) return 0;
  c->extents[0] = (struct extent){0, c->size};
  c->extent_count = 1;
  if (!c->sparse) return 1;
  c->extent_count = 0;
  for (long long at = 0; at < c->size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break; /* a hole to the end */
    const off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    if (hole < 0) { /* no answer: all of it is data */
      c->extents[0] = (struct extent){0, c->size};
      c->extent_count = 1;
      return 1;
    }
    if (c->extent_count == room) {
      struct extent* more = realloc(c->extents, sizeof *more * (size_t)(room *= 2));
      if (more == NULL) return 0;
      c->extents = more;
    }
    c->extents[c->extent_count++] = (struct extent){data, hole < c->size ? hole : c->size};
    at = hole;
  }
  return 1;
}

/* Opens both files on an io loop of the calling thread, keeps every slot
 * busy until the last chunk is written or something fails, then closes both.
 * The main thread runs it: a thread of its own would cost a start and a
 * hand-off, more than a small copy takes. */
static void run_copy(struct copy* c) {
  c->loop = gy_loop_create(loop_io);
  /* Heard before the temporary file exists, so that no signal can leave it
   * behind. They stay started after the loop is gone, until main has removed
   * the file: a second Ctrl-C then does nothing instead of killing the
   * process with the file still there. */
  int heard = 1;
  for (int i = 0; i < signal_count && heard; i++) {
    c->signals[i] = gy_signal_create(c->loop, watched_signals[i]);
    heard = gy_signal_start(c->signals[i], on_signal, c) == 0;
  }
  const int flags = c->in_order   ? file_flag_write
                    : c->in_place ? file_flag_write | file_flag_trunc
                                  : file_flag_write | file_flag_create | file_flag_excl;
  if (!heard) {
    report(c, "cannot watch SIGINT, SIGTERM and SIGHUP: %s", strerror(errno));
  } else if ((c->src = gy_file_open(c->loop, c->src_path, file_flag_read)) == NULL) {
    report(c, "cannot open %s: %s", c->src_path, strerror(errno));
  } else if ((c->dst = gy_file_open(c->loop, c->out_path, flags)) == NULL) {
    if (c->in_order || c->in_place) {
      report(c, "cannot write %s: %s", c->dst_path, strerror(errno));
    } else {
      report(c, "cannot write %s (creating %s): %s", c->dst_path, c->tmp_path, strerror(errno));
    }
  } else {
    c->created = !c->in_order && !c->in_place;
    gy_timer_opaque* tick = gy_timer_create(c->loop);
    gy_timer_set_data(tick, c);
    gy_timer_start(tick, on_tick, 100, 100);
    c->started = now();
    for (int i = 0; i < slot_count; i++) {
      c->slots[i].copy = c;
      take_chunk(&c->slots[i]);
    }
    if (c->busy > 0) gy_loop_run(c->loop);
    gy_timer_free(tick);
    /* A hole at the end has nothing written into it: the size says it. */
    if (!c->failed && !c->in_order && gy_file_truncate(c->dst, NULL, c->end, NULL) != 0) {
      report(c, "cannot set the size of %s: %s", c->dst_path, strerror(errno));
    }
    if (!c->failed) show_progress(c);
  }
  /* Closing waits for system calls still under way on the caller's buffers,
   * so only then may the buffers go. */
  if (c->src != NULL) gy_file_close(c->src);
  if (c->dst != NULL) gy_file_close(c->dst);
  for (int i = 0; i < slot_count; i++) free(c->slots[i].bytes);
  gy_loop_release(c->loop);
}

static void usage(FILE* out) {
  fputs("usage: copy [-q] SRC DST\n", out);
  if (out != stdout) return;
  fputs(
      "Copies the regular file SRC to DST as cp does, 4 MiB in flight.\n"
      "A DST directory gets SRC's name in it. An existing DST is written in place,\n"
      "keeping its inode and mode; a new one appears only once the whole copy is\n"
      "across. A symlink is followed to its target; a device or FIFO is written\n"
      "into directly. Holes of a sparse SRC stay holes.\n"
      "  -q, --quiet  no progress and no summary, only errors\n"
      "  -h, --help   this text\n",
      out);
}

/* Decides what DST means (see the head comment): a file to write where it
 * is, or a new one to make by way of a temporary file beside it. False, with
 * the reason reported, if there is nothing to write to. */
static int resolve_destination(struct copy* c, const struct stat* src_stat) {
  struct stat dst_stat, link_stat;
  const size_t length = strlen(c->dst_path);
  if (stat(c->dst_path, &dst_stat) == 0 && S_ISDIR(dst_stat.st_mode)) {
    const char* slash = strrchr(c->src_path, '/');
    const char* name = slash ? slash + 1 : c->src_path;
    const char* sep = length > 0 && c->dst_path[length - 1] == '/' ? "" : "/";
    if (snprintf(c->joined, sizeof c->joined, "%s%s%s", c->dst_path, sep, name) >= (int)sizeof c->joined) {
      report(c, "%s%s%s: name too long", c->dst_path, sep, name);
      return 0;
    }
    c->dst_path = c->joined;
  } else if (length > 0 && c->dst_path[length - 1] == '/') {
    report(c, "cannot write %s: Not a directory", c->dst_path);
    return 0;
  }
  c->out_path = c->dst_path;
  if (stat(c->dst_path, &dst_stat) == 0) {
    if (dst_stat.st_dev == src_stat->st_dev && dst_stat.st_ino == src_stat->st_ino) {
      report(c, "%s and %s are the same file", c->src_path, c->dst_path);
      return 0;
    }
    if (S_ISDIR(dst_stat.st_mode)) {
      report(c, "cannot overwrite the directory %s with a file", c->dst_path);
      return 0;
    }
    c->in_order = !S_ISREG(dst_stat.st_mode);
    c->in_place = S_ISREG(dst_stat.st_mode);
    return 1;
  }
  if (lstat(c->dst_path, &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    report(c, "not writing through the dangling symlink %s", c->dst_path);
    return 0;
  }
  const char* slash = strrchr(c->dst_path, '/');
  const char* name = slash ? slash + 1 : c->dst_path;
  const int folder = (int)(name - c->dst_path);
  if (snprintf(c->tmp_path, sizeof c->tmp_path, "%.*s.%s.%ld.part", folder, c->dst_path, name, (long)getpid()) >=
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
  c.end = -1;
  const mode_t mask = umask(0);
  umask(mask);

  struct stat src_stat;
  const int src_fd = open(c.src_path, O_RDONLY | O_CLOEXEC);
  if (src_fd < 0 || fstat(src_fd, &src_stat) != 0) {
    report(&c, "cannot open %s: %s", c.src_path, strerror(errno));
    return 1;
  }
  if (!S_ISREG(src_stat.st_mode)) {
    report(&c, "%s is not a regular file", c.src_path);
    return 1;
  }
  if (!resolve_destination(&c, &src_stat)) return 1;
  c.size = src_stat.st_size;
  /* As cp judges it: fewer blocks than the size needs. */
  c.sparse = !c.in_order && src_stat.st_blocks < src_stat.st_size / 512;
  const int found = find_extents(&c, src_fd);
  close(src_fd);
  if (!found) {
    report(&c, "out of memory");
    return 1;
  }

  run_copy(&c);

  if (c.created) {
    if (!c.failed && chmod(c.tmp_path, src_stat.st_mode & 07777 & ~mask) != 0) {
      report(&c, "cannot set the mode of %s: %s", c.tmp_path, strerror(errno));
    }
    if (!c.failed && rename(c.tmp_path, c.dst_path) != 0) {
      report(&c, "cannot rename %s to %s: %s", c.tmp_path, c.dst_path, strerror(errno));
    }
    if (c.failed) unlink(c.tmp_path);
  }
  for (int i = 0; i < signal_count; i++) {
    if (c.signals[i] != NULL) gy_signal_free(c.signals[i]);
  }
  free(c.extents);
  if (c.signo != 0) return 128 + c.signo;
  if (c.failed) return 1;
  if (c.quiet) return 0;
  if (c.tty) fputc('\n', stderr);
  printf("copied %lld bytes in %.2f s (%.1f MB/s)\n", c.end, now() - c.started, megabytes_per_second(&c));
  return 0;
}
