/* SPDX-License-Identifier: MIT */
/* The request head's grammar is RFC 9112's, read strictly where leniency
 * lets two parsers disagree about where a request ends: CR LF only, no
 * obsolete line folding, no space before a field's colon, one
 * Content-Length of digits only, and never Content-Length beside
 * Transfer-Encoding. */
#include "http_parse.h"

#include <limits.h>
#include <string.h>

/* Parses a request head in one pass over the caller's buffer, and writes a response head into
   another. http_parse_request cuts the buffer into lines, giving the first non-empty one to
   parse_request_line and the later ones to parse_field; both fill the request directly, while
   facts that only count once the head ends gather in a struct seen. Nothing is kept between calls,
   so a caller with a partial head calls again with the longer buffer from its start.
   http_format_head is separate: it appends pieces through a head_writer and learns at the end
   whether they fit. */
static int is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  /* strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out first. */
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

/* A field value's bytes: visible characters, obs-text, space and tab. */
static int is_value_char(unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7f); }

/* Only s is folded to lower case, so word must be given in lower case. Both must end together:
   neither "hos" nor "hosts" matches "host". */
static int token_is(const char* s, size_t n, const char* word) {
  size_t i = 0;
  for (; i < n && word[i] != '\0'; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != word[i]) return 0;
  }
  return i == n && word[i] == '\0';
}

/* Methods compare case-sensitively: "get" is http_method_unknown, not http_method_get. */
static enum http_method method_of(const char* s, size_t n) {
  static const char* const others[] = {"POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  if (n == 3 && memcmp(s, "GET", 3) == 0) return http_method_get;
  if (n == 4 && memcmp(s, "HEAD", 4) == 0) return http_method_head;
  for (size_t i = 0; i < sizeof others / sizeof others[0]; i++) {
    if (strlen(others[i]) == n && memcmp(s, others[i], n) == 0) return http_method_other;
  }
  return http_method_unknown;
}

/* method SP request-target SP HTTP-version; 0 or the status to answer. */
static int parse_request_line(const char* s, size_t n, struct http_request* req) {
  size_t i = 0;
  while (i < n && is_tchar((unsigned char)s[i])) i++;
  if (i == 0 || i == n || s[i] != ' ') return 400;
  req->method = method_of(s, i);
  size_t start = ++i;
  while (i < n && (unsigned char)s[i] > ' ' && (unsigned char)s[i] < 0x7f) i++;
  if (i == start || i == n || s[i] != ' ') return 400;
  req->target = s + start;
  req->target_len = i - start;
  s += i + 1;
  n -= i + 1;
  /* The length test comes first, so the fixed indexes stay inside the line; it also refuses
     anything after the version, even a trailing space. */
  if (n != 8 || memcmp(s, "HTTP/", 5) != 0 || s[5] < '0' || s[5] > '9' || s[6] != '.' || s[7] < '0' || s[7] > '9') {
    return 400;
  }
  /* A well-formed version with another major number, such as "HTTP/2.0", gets 505; a malformed one
     such as "HTTP/11" has already got 400. */
  if (s[5] != '1') return 505;
  req->minor = s[7] - '0';
  return 0;
}

struct seen {
  int hosts;
  int close;
  int keep_alive;
};

/* Reads a Connection value's comma-separated options. */
static void parse_connection(const char* v, size_t n, struct seen* seen) {
  size_t i = 0;
  while (i < n) {
    while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) i++;
    size_t start = i;
    while (i < n && v[i] != ',' && v[i] != ' ' && v[i] != '\t') i++;
    /* After a trailing comma the option is empty and matches neither word. */
    if (token_is(v + start, i - start, "close")) seen->close = 1;
    if (token_is(v + start, i - start, "keep-alive")) seen->keep_alive = 1;
  }
}

/* field-name ":" OWS field-value OWS; 0 or the status to answer. */
static int parse_field(const char* s, size_t n, struct http_request* req, struct seen* seen) {
  size_t i = 0;
  while (i < n && is_tchar((unsigned char)s[i])) i++;
  /* A folded line starts with a blank, so i is 0; in "Host : a" the scan stops at the blank
     instead of the colon. Both end here. */
  if (i == 0 || i == n || s[i] != ':') return 400;
  size_t name_len = i++;
  while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
  size_t end = n;
  while (end > i && (s[end - 1] == ' ' || s[end - 1] == '\t')) end--;
  for (size_t k = i; k < end; k++) {
    if (!is_value_char((unsigned char)s[k])) return 400;
  }
  const char* v = s + i;
  size_t vn = end - i;
  if (token_is(s, name_len, "content-length")) {
    /* A repeat is refused even when both values agree, and an empty value would otherwise pass the
       loop below as 0. */
    if (req->has_content_length || vn == 0) return 400;
    unsigned long long value = 0;
    for (size_t k = 0; k < vn; k++) {
      if (v[k] < '0' || v[k] > '9') return 400;
      unsigned digit = (unsigned)(v[k] - '0');
      /* Tests for overflow before multiplying. With a 64-bit maximum of 18446744073709551615,
         1844674407370955161 followed by 5 still fits exactly, but followed by 6 it exceeds the
         bound and saturates. Once saturated, it stays so for any further digit. */
      value = value > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : value * 10 + digit;
    }
    req->has_content_length = 1;
    req->content_length = value;
  } else if (token_is(s, name_len, "transfer-encoding")) {
    req->has_transfer_encoding = 1;
  } else if (token_is(s, name_len, "host")) {
    seen->hosts++;
  } else if (token_is(s, name_len, "connection")) {
    parse_connection(v, vn, seen);
  }
  return 0;
}

int http_parse_request(const char* buf, size_t len, struct http_request* req) {
  /* Cleared on every call, but lines parsed before a 0 or an error status leave their fields set,
     so *req counts only after a return of 1. */
  memset(req, 0, sizeof *req);
  struct seen seen = {0, 0, 0};
  size_t limit = len < http_head_max ? len : http_head_max;
  size_t pos = 0;
  int in_head = 0; /* past the request line */
  for (;;) {
    const char* nl = memchr(buf + pos, '\n', limit - pos);
    if (nl == NULL) return len >= http_head_max ? 431 : 0;
    size_t end = (size_t)(nl - buf);
    /* The first test also keeps buf[end - 1] from reading before the buffer when its first byte is
       LF. */
    if (end == pos || buf[end - 1] != '\r') return 400; /* a bare LF */
    size_t n = end - 1 - pos;
    const char* line = buf + pos;
    pos = end + 1;
    if (n == 0) {
      if (!in_head) continue; /* an empty line before the request line */
      break;
    }
    int status = in_head ? parse_field(line, n, req, &seen) : parse_request_line(line, n, req);
    if (status != 0) return status;
    in_head = 1;
  }
  /* Fields come in any order, so these checks wait for the end of the head. */
  if (req->has_content_length && req->has_transfer_encoding) return 400;
  if (req->minor >= 1 && seen.hosts != 1) return 400;
  /* "close" wins over "keep-alive"; without either, HTTP/1.1 stays open and HTTP/1.0 closes. */
  req->keep_alive = !seen.close && (req->minor >= 1 || seen.keep_alive);
  /* Counted from buf, so skipped leading empty lines are included and the body starts at buf +
     head_len. */
  req->head_len = pos;
  return 1;
}

const char* http_reason(int status) {
  static const struct {
    int status;
    const char* reason;
  } reasons[] = {{200, "OK"},
                 {400, "Bad Request"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {405, "Method Not Allowed"},
                 {413, "Content Too Large"},
                 {431, "Request Header Fields Too Large"},
                 {500, "Internal Server Error"},
                 {501, "Not Implemented"},
                 {503, "Service Unavailable"},
                 {505, "HTTP Version Not Supported"}};
  for (size_t i = 0; i < sizeof reasons / sizeof reasons[0]; i++) {
    if (reasons[i].status == status) return reasons[i].reason;
  }
  return "";
}

/* Appends to a head being written; `at` passes cap once it does not fit. */
struct head_writer {
  char* out;
  size_t cap;
  size_t at;
};

static void put(struct head_writer* w, const char* text) {
  size_t n = strlen(text);
  /* The strict comparison leaves room for the final NUL. Since at grows even when a piece is
     dropped, no later piece can be written after a gap. */
  if (w->at + n < w->cap) memcpy(w->out + w->at, text, n);
  w->at += n;
}

static void put_number(struct head_writer* w, unsigned long long value) {
  char digits[24];
  size_t n = sizeof digits - 1;
  digits[n] = '\0';
  /* Digits come out last first, so they fill the array from its end; the body runs once even for
     0, giving "0". */
  do {
    digits[--n] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(w, digits + n);
}

/* Written piece by piece rather than through snprintf: this runs for every
 * response, and the format's parsing cost more than the bytes' copying. */
size_t http_format_head(char* out, size_t cap, int status, unsigned long long length, const char* type,
                        const char* date, int flags) {
  struct head_writer w = {out, cap, 0};
  put(&w, "HTTP/1.1 ");
  put_number(&w, status < 0 ? 0 : (unsigned long long)status);
  put(&w, " ");
  put(&w, http_reason(status));
  put(&w, "\r\n");
  if (date != NULL) {
    put(&w, "Date: ");
    put(&w, date);
    put(&w, "\r\n");
  }
  if (type != NULL) {
    put(&w, "Content-Type: ");
    put(&w, type);
    put(&w, "\r\n");
  }
  put(&w, "Content-Length: ");
  put_number(&w, length);
  put(&w, "\r\n");
  if (flags & http_head_allow) put(&w, "Allow: GET, HEAD\r\n");
  if (flags & http_head_close) {
    put(&w, "Connection: close\r\n");
  } else if (flags & http_head_keep_alive) {
    put(&w, "Connection: keep-alive\r\n");
  }
  put(&w, "\r\n");
  /* at holds the full length wanted, so a head of exactly cap bytes fails too: its NUL would not
     fit. */
  if (w.at >= cap) return 0;
  out[w.at] = '\0';
  return w.at;
}
