/* SPDX-License-Identifier: MIT */
/* Two lines of defence: the decoded path has no "." or ".." segment and no
 * escaped '/' or NUL, and the open itself cannot leave the directory
 * (openat2's RESOLVE_BENEATH, or a walk that follows no symlink). A writer
 * of the served tree who moves directories while a request is resolved is
 * out of scope: the guarantee is about what a request can name. */
#define _GNU_SOURCE /* O_PATH */
#include "http_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int http_path_decode(const char* target, size_t len, char* out, size_t cap) {
  size_t end = 0;
  while (end < len && target[end] != '?') end++;
  if (end == 0 || target[0] != '/' || cap == 0) return 400;
  size_t o = 0;
  size_t i = 1;
  while (i <= end) {
    size_t separator = o; /* where this segment's '/' goes, if it has bytes */
    if (o > 0) o++;
    size_t start = o;
    for (; i < end && target[i] != '/'; i++) {
      char c = target[i];
      if ((unsigned char)c <= ' ' || c == 0x7f) return 400; /* no target the parser passes has these */
      if (c == '%') {
        int hi = i + 2 < end ? hex_value(target[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(target[i + 2]) : -1;
        if (lo < 0) return 400;
        c = (char)(hi * 16 + lo);
        if (c == '\0' || c == '/') return 403;
        i += 2;
      }
      if (o + 1 >= cap) return 404;
      out[o++] = c;
    }
    i++; /* past the '/' */
    size_t n = o - start;
    if (n == 0) { /* an empty segment: its '/' goes too */
      o = separator;
      continue;
    }
    if ((n == 1 && out[start] == '.') || (n == 2 && out[start] == '.' && out[start + 1] == '.')) return 403;
    if (separator > 0) out[separator] = '/';
  }
  out[o] = '\0';
  return 0;
}

/* The answer for an open that failed with `err`. */
static int status_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return 503;
    default:
      return 403; /* EXDEV (out of the directory), ELOOP (a symlink refused), EACCES, ... */
  }
}

static int regular_or_close(int fd) {
  struct stat st;
  int status = fstat(fd, &st) != 0 ? status_of(errno) : S_ISREG(st.st_mode) ? 0 : 404;
  if (status == 0) return fd;
  close(fd);
  return -status;
}

enum { file_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK };

int http_path_open_walk(int dirfd, const char* rel) {
  char name[NAME_MAX + 1];
  int dir = dirfd;
  for (;;) {
    const char* slash = strchr(rel, '/');
    size_t n = slash != NULL ? (size_t)(slash - rel) : strlen(rel);
    int fd = -1;
    int err = ENAMETOOLONG;
    if (n > 0 && n <= NAME_MAX) {
      memcpy(name, rel, n);
      name[n] = '\0';
      /* O_PATH: a directory that may be searched but not listed is passed;
       * with O_NOFOLLOW and O_DIRECTORY a symlink fails with ENOTDIR. */
      fd = openat(dir, name, slash != NULL ? O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : file_flags | O_NOFOLLOW);
      err = errno;
    } else if (n == 0) {
      err = ENOENT;
    }
    if (dir != dirfd) close(dir);
    if (fd < 0) return -status_of(err);
    if (slash == NULL) return regular_or_close(fd);
    dir = fd;
    rel = slash + 1;
  }
}

int http_path_open(int dirfd, const char* rel) {
  static int have_openat2 = 1;
  if (have_openat2) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = file_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = (int)syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    if (fd >= 0) return regular_or_close(fd);
    /* EPERM also comes from a seccomp filter that does not know the call;
     * the walk then answers this request, and openat2 is tried again. */
    if (errno != ENOSYS && errno != EPERM) return -status_of(errno);
    if (errno == ENOSYS) have_openat2 = 0;
  }
  return http_path_open_walk(dirfd, rel);
}
