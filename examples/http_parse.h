/* SPDX-License-Identifier: MIT */
/* The HTTP/1.1 message syntax of the http example: a request head's parser
 * and the writer of a response head. Neither allocates nor keeps state
 * between calls, so the server, its tests and the fuzz target link them
 * alone. Not thread-bound: every call works on the caller's memory only. */
#ifndef HTTP_PARSE_H
#define HTTP_PARSE_H

#include <stddef.h>

/* A request head longer than this (its empty line included) is refused with
 * 431: the server keeps one buffer of this size per connection. */
enum { http_head_max = 8192 };

enum http_method {
  http_method_get,
  http_method_head,
  http_method_other,  /* a method of RFC 9110 that the server does not allow: 405 */
  http_method_unknown /* any other token: 501 */
};

/* What the parser took from one complete request head. The pointers point
 * into the parsed buffer. */
struct http_request {
  size_t head_len; /* bytes of the head, its final empty line included */
  enum http_method method;
  const char* target; /* the request target, as sent */
  size_t target_len;
  int minor;      /* HTTP/1.minor */
  int keep_alive; /* whether the connection stays open after the response */
  int has_content_length;
  unsigned long long content_length; /* saturates at ULLONG_MAX for a longer number */
  int has_transfer_encoding;
};

/* Parses the request head at the start of buf[0, len). Leading empty lines
 * are skipped (RFC 9112 2.2), every line must end with CR LF, and at most
 * http_head_max bytes are looked at. Returns 1 with *req filled when the
 * head is complete, 0 when more bytes are needed, or the status to answer
 * (and then close the connection) when the head is bad: 400 (a malformed
 * request line or header line, a bare LF, a control byte in a value, a
 * Content-Length that is not a number or comes twice, both Content-Length
 * and Transfer-Encoding, an HTTP/1.1 request without exactly one Host), 431
 * (no end of the head within http_head_max bytes) or 505 (not HTTP/1.x). A
 * bad line is found as soon as it is complete, before the head is. */
int http_parse_request(const char* buf, size_t len, struct http_request* req);

enum {
  http_head_close = 1,     /* the connection closes after this response */
  http_head_allow = 2,     /* names the allowed methods (for a 405) */
  http_head_keep_alive = 4 /* says the connection stays (what an HTTP/1.0 client waits for) */
};

/* The reason phrase of a status the server answers with ("" for others). */
const char* http_reason(int status);

/* Writes the head of a response with `status`, a Content-Length of `length`,
 * `type` as its Content-Type (none when null), `date` as its Date value (an
 * IMF-fixdate; none when null) and the `http_head_*` flags into out[0, cap).
 * Returns its length, or 0 when it does not fit. */
size_t http_format_head(char* out, size_t cap, int status, unsigned long long length, const char* type,
                        const char* date, int flags);

#endif
