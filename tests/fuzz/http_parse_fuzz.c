/* SPDX-License-Identifier: MIT */
/* libFuzzer target of the http example's request parser and the path
 * decoding it feeds (scripts/fuzz.sh). Besides the sanitizers' findings it
 * aborts when a result breaks what the server relies on: a complete head
 * lies within the input and the bound and parses the same alone, a result
 * on a prefix (complete or refused) is the whole input's too, and a decoded
 * path is relative with no empty, "." or ".." segment. */
#define _POSIX_C_SOURCE 200809L /* PATH_MAX */
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "http_parse.h"
#include "http_path.h"

static void check_path(const char* target, size_t len) {
  char out[PATH_MAX];
  int status = http_path_decode(target, len, out, sizeof out);
  if (status != 0) {
    if (status != 400 && status != 403 && status != 404) abort();
    return;
  }
  size_t n = strlen(out);
  if (n >= sizeof out || (n > 0 && (out[0] == '/' || out[n - 1] == '/'))) abort();
  for (const char* seg = out; n > 0;) {
    const char* slash = strchr(seg, '/');
    size_t k = slash ? (size_t)(slash - seg) : strlen(seg);
    if (k == 0 || (k == 1 && seg[0] == '.') || (k == 2 && seg[0] == '.' && seg[1] == '.')) abort();
    if (slash == NULL) break;
    seg = slash + 1;
  }
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* buf = (const char*)data;
  struct http_request req;
  int r = http_parse_request(buf, size, &req);
  if (r != 0 && r != 1 && r != 400 && r != 431 && r != 505) abort();
  if (r == 0 && size >= http_head_max) abort();
  struct http_request half;
  int h = http_parse_request(buf, size / 2, &half);
  if (h != 0 && h != r) abort();
  if (h == 1 && half.head_len != req.head_len) abort();
  if (r == 1) {
    if (req.head_len > size || req.head_len > http_head_max) abort();
    if (req.target < buf || req.target + req.target_len > buf + req.head_len || req.target_len == 0) abort();
    struct http_request alone;
    if (http_parse_request(buf, req.head_len, &alone) != 1 || memcmp(&alone, &req, sizeof req) != 0) abort();
    check_path(req.target, req.target_len);
    char head[512];
    if (http_format_head(head, sizeof head, 200, req.content_length, "text/plain", NULL, http_head_close) == 0) abort();
  }
  check_path(buf, size);
  return 0;
}
