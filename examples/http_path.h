/* SPDX-License-Identifier: MIT */
/* The http example's way from a request target to a file that cannot lie
 * outside the served directory. No allocation, no state but whether the
 * kernel has openat2 (found out once, by the first open); call from one
 * thread at a time. */
#ifndef HTTP_PATH_H
#define HTTP_PATH_H

#include <stddef.h>

/* Makes the path of a request target (what precedes '?') a path relative to
 * the served directory in out[0, cap): percent escapes decoded, empty
 * segments dropped, so "/a//b" gives "a/b" and "/" gives "". Returns 0, or
 * the status to answer: 400 for a target that does not start with '/', a
 * control byte or space in it, or a '%' not followed by two hex digits; 403 for a segment that is "." or ".."
 * after decoding (also "%2e%2e"), for an escaped '/' (%2f: a segment of its
 * own that is not one in the request) and for an escaped NUL; 404 for a path
 * longer than cap - 1 bytes. */
int http_path_decode(const char* target, size_t len, char* out, size_t cap);

/* Opens the regular file at the relative path `rel` (as http_path_decode
 * gives it) beneath the directory `dirfd` for reading (close-on-exec,
 * non-blocking, so that a FIFO cannot hold the server in open). Returns the
 * descriptor, or minus the status to answer: -404 when there is no such
 * regular file (a directory, a FIFO, a device is none), -403 when the path
 * leaves the directory or may not be read, -503 when no descriptor is free.
 *
 * Where the kernel has openat2 (Linux 5.6), resolution uses
 * RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: a symlink whose target stays
 * beneath the directory is followed, one that leads out (an absolute target,
 * or ".." past the directory) is refused with 403, and so are /proc's magic
 * links. Elsewhere http_path_open_walk does the work. */
int http_path_open(int dirfd, const char* rel);

/* The fall-back of http_path_open, for kernels without openat2: walks `rel`
 * one segment at a time, each directory opened with O_NOFOLLOW | O_DIRECTORY
 * from the one before and the file with O_NOFOLLOW, so every symlink on the
 * way is refused (403), also those that stay inside. Since the decoded path
 * has no "." or ".." segment, the walk only goes down. Same results as
 * http_path_open otherwise. */
int http_path_open_walk(int dirfd, const char* rel);

#endif
