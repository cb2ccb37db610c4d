/* SPDX-License-Identifier: MIT */
/* http: an HTTP/1.1 server on 127.0.0.1, on the main thread's loop.
 *
 *   http PORT DIR      (PORT 0: any free port)
 *
 * Prints "listening on 127.0.0.1:PORT" once it accepts connections and exits
 * 0 on SIGINT or SIGTERM. GET / answers a fixed text; GET and HEAD of any
 * other path serve the regular file of that name beneath DIR, and nothing
 * outside it (http_path.h says how). Connections stay open between requests
 * (HTTP/1.1's default, or HTTP/1.0 with Connection: keep-alive) until the
 * client says Connection: close; pipelined requests are answered in order.
 * A request head longer than 8 KiB gets 431, a body is read and dropped (up
 * to 1 MiB; 413 beyond, 501 for a Transfer-Encoding), a method other than
 * GET and HEAD gets 405 (or 501 for one HTTP does not define).
 *
 * Each connection has one buffer for the request head (http_head_max bytes)
 * and one for a response head, and sends files with sendfile; it reads only
 * while it has no response to send, so a client that does not read its
 * responses is held back by the kernel's buffers. Descriptors are watched with
 * gy_watch_*: the listening socket for readable, each connection for readable
 * while it waits for a request and for writable while a response waits for
 * room. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <davevar.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "http_parse.h"
#include "http_path.h"

enum {
  body_max = 1 << 20, /* a longer request body is refused; shorter ones are dropped */
  drain_max = 1 << 20 /* bytes read and dropped after the last response before closing anyway */
};

static const char hello[] = "Hello from davevar\n";

struct connection {
  int fd;
  gy_watch_opaque* readable;
  gy_watch_opaque* writable;
  int reading;                  /* which of the two is started */
  int file;                     /* the file whose bytes follow the response head, or -1 */
  unsigned long long file_left; /* its bytes still to send */
  unsigned long long discard;   /* bytes of the request's body still to drop */
  int ready;                    /* a response waits in out[] for the body to be dropped */
  int close_after;              /* the connection ends after that response */
  int draining;                 /* half-closed after the last response: reads are dropped */
  size_t drained;
  size_t in_len;
  size_t out_pos, out_len;
  char in[http_head_max];
  char out[512];
};

static gy_loop_opaque* loop;
static int root = -1;  /* the served directory */
static int spare = -1; /* given up to refuse a connection when descriptors run out */

static void drop(struct connection* c) {
  gy_watch_free(c->readable); /* stopped before the descriptor closes */
  gy_watch_free(c->writable);
  if (c->file >= 0) close(c->file);
  close(c->fd);
  free(c);
}

/* The Date header's value, made again once a second. */
static const char* date_now(void) {
  static char text[40];
  static time_t made = (time_t)-1;
  time_t now = time(NULL);
  if (now != made) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    made = now;
  }
  return text;
}

static const char* type_of(const char* path) {
  static const struct {
    const char* ext;
    const char* type;
  } types[] = {{".html", "text/html; charset=utf-8"},
               {".txt", "text/plain; charset=utf-8"},
               {".css", "text/css"},
               {".js", "text/javascript"},
               {".json", "application/json"},
               {".png", "image/png"},
               {".jpg", "image/jpeg"},
               {".svg", "image/svg+xml"}};
  const char* dot = strrchr(path, '.');
  const char* slash = strrchr(path, '/');
  for (size_t i = 0; dot != NULL && (slash == NULL || dot > slash) && i < sizeof types / sizeof types[0]; i++) {
    if (strcmp(dot, types[i].ext) == 0) return types[i].type;
  }
  return "application/octet-stream";
}

/* Puts a response head (and `body`, unless the request was a HEAD) in out[]. */
static void respond(struct connection* c, int status, const char* type, unsigned long long length, const char* body,
                    int head_only, int flags) {
  flags |= c->close_after ? http_head_close : http_head_keep_alive;
  c->out_pos = 0;
  c->out_len = http_format_head(c->out, sizeof c->out, status, length, type, date_now(), flags);
  if (body != NULL && !head_only && c->out_len + length <= sizeof c->out) {
    memcpy(c->out + c->out_len, body, (size_t)length);
    c->out_len += (size_t)length;
  }
}

static void respond_error(struct connection* c, int status, int head_only, int flags) {
  char body[64];
  int n = snprintf(body, sizeof body, "%d %s\n", status, http_reason(status));
  respond(c, status, "text/plain; charset=utf-8", (unsigned long long)n, body, head_only, flags);
}

/* Makes the response to a complete request head. */
static void prepare(struct connection* c, const struct http_request* req) {
  int head_only = req->method == http_method_head;
  c->close_after = !req->keep_alive;
  if (req->has_transfer_encoding || req->content_length > body_max) {
    /* Where the body ends is unknown or too far to read: the connection ends. */
    c->close_after = 1;
    respond_error(c, req->has_transfer_encoding ? 501 : 413, head_only, 0);
    return;
  }
  c->discard = req->content_length;
  if (req->method == http_method_unknown || req->method == http_method_other) {
    int unknown = req->method == http_method_unknown;
    respond_error(c, unknown ? 501 : 405, 0, unknown ? 0 : http_head_allow);
    return;
  }
  char path[PATH_MAX];
  int status = http_path_decode(req->target, req->target_len, path, sizeof path);
  if (status == 0 && path[0] == '\0') {
    respond(c, 200, "text/plain; charset=utf-8", sizeof hello - 1, hello, head_only, 0);
    return;
  }
  int fd = status == 0 ? http_path_open(root, path) : -status;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    close(fd);
    fd = -500;
  }
  if (fd < 0) {
    respond_error(c, -fd, head_only, 0);
    return;
  }
  respond(c, 200, type_of(path), (unsigned long long)st.st_size, NULL, head_only, 0);
  if (head_only || st.st_size == 0) {
    close(fd);
  } else {
    c->file = fd;
    c->file_left = (unsigned long long)st.st_size;
  }
}

/* Sends what is left of the response; 0 when all of it went, 1 when the
 * socket is full, -1 on an error. */
static int flush(struct connection* c) {
  while (c->out_pos < c->out_len) {
    ssize_t n =
        send(c->fd, c->out + c->out_pos, c->out_len - c->out_pos, MSG_NOSIGNAL | (c->file_left > 0 ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    c->out_pos += (size_t)n;
  }
  while (c->file_left > 0) {
    ssize_t n = sendfile(c->fd, c->file, NULL, c->file_left < (1u << 30) ? (size_t)c->file_left : (1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    if (n == 0) return -1; /* the file shrank: the Content-Length sent cannot be kept */
    c->file_left -= (unsigned long long)n;
  }
  if (c->file >= 0) close(c->file);
  c->file = -1;
  c->out_pos = c->out_len = 0;
  return 0;
}

static void on_readable(gy_watch_opaque* w, int revents, void* data);
static void on_writable(gy_watch_opaque* w, int revents, void* data);

static void want(struct connection* c, int reading) {
  if (c->reading == reading) return;
  c->reading = reading;
  if (reading) {
    gy_watch_stop(c->writable);
    gy_watch_start(c->readable, on_readable, c);
  } else {
    gy_watch_stop(c->readable);
    gy_watch_start(c->writable, on_writable, c);
  }
}

static void consume(struct connection* c, size_t n) {
  memmove(c->in, c->in + n, c->in_len - n);
  c->in_len -= n;
}

/* A response is out: the connection waits for the next request, or, after
 * its last, half-closes and reads until the client closes too (closing with
 * unread bytes would reset the connection, and the client could lose the
 * response). */
static void finished(struct connection* c) {
  if (!c->close_after) return;
  shutdown(c->fd, SHUT_WR);
  c->draining = 1;
  c->in_len = 0;
}

/* Serves what the input holds: drops body bytes and answers complete
 * requests in order, until it needs more input (and reads) or the socket is
 * full (and waits for room). Drops the connection on a send error. */
static void serve(struct connection* c) {
  while (!c->draining) {
    if (c->discard > 0) {
      size_t n = c->in_len < c->discard ? c->in_len : (size_t)c->discard;
      consume(c, n);
      c->discard -= n;
      if (c->discard > 0) break;
    }
    if (!c->ready) {
      struct http_request req;
      int r = http_parse_request(c->in, c->in_len, &req);
      if (r == 0) break;
      if (r == 1) {
        prepare(c, &req); /* before the head's bytes go: req points into them */
        consume(c, req.head_len);
      } else { /* a head that cannot be read: nothing after it can be either */
        c->close_after = 1;
        respond_error(c, r, 0, 0);
      }
      c->ready = 1;
      continue; /* the response goes once the body is dropped */
    }
    c->ready = 0;
    int sent = flush(c);
    if (sent < 0) {
      drop(c);
      return;
    }
    if (sent > 0) {
      want(c, 0);
      return;
    }
    finished(c);
  }
  want(c, 1);
}

static void on_readable(gy_watch_opaque* w, int revents, void* data) {
  struct connection* c = data;
  (void)w;
  (void)revents;
  char* at = c->draining ? c->in : c->in + c->in_len;
  size_t room = c->draining ? sizeof c->in : sizeof c->in - c->in_len;
  ssize_t n = recv(c->fd, at, room, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0 || (c->draining && (c->drained += (size_t)n) > drain_max)) {
    drop(c); /* the end of the stream, an error, or a client that sends on and on after its last response */
    return;
  }
  if (c->draining) return;
  c->in_len += (size_t)n;
  serve(c);
}

static void on_writable(gy_watch_opaque* w, int revents, void* data) {
  struct connection* c = data;
  (void)w;
  (void)revents;
  int sent = flush(c);
  if (sent < 0) {
    drop(c);
  } else if (sent == 0) {
    finished(c);
    serve(c);
  }
}

static void on_listener(gy_watch_opaque* w, int revents, void* data) {
  int listener = *(int*)data;
  (void)w;
  (void)revents;
  for (int i = 0; i < 64; i++) {
    int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare >= 0) {
      /* Out of descriptors: the waiting connection would keep the listener
       * readable and the loop spinning, so it is taken with the spare one
       * and closed. */
      close(spare);
      fd = accept(listener, NULL, NULL);
      if (fd >= 0) close(fd);
      spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      continue;
    }
    if (fd < 0) return; /* none left, or gone meanwhile */
    struct connection* c = calloc(1, sizeof *c);
    if (c == NULL) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); /* pipelined responses go at once */
    c->fd = fd;
    c->file = -1;
    c->readable = gy_watch_create(loop, fd, watch_readable);
    c->writable = gy_watch_create(loop, fd, watch_writable);
    if (c->readable == NULL || c->writable == NULL || gy_watch_start(c->readable, on_readable, c) != 0) {
      if (c->readable) gy_watch_free(c->readable);
      if (c->writable) gy_watch_free(c->writable);
      close(fd);
      free(c);
      continue;
    }
    c->reading = 1;
  }
}

static void on_signal(gy_signal_opaque* sig, int signo, void* data) {
  (void)sig;
  (void)signo;
  (void)data;
  gy_loop_stop(loop, 0);
}

int main(int argc, char** argv) {
  char* end = NULL;
  long port = argc == 3 ? strtol(argv[1], &end, 10) : -1;
  if (argc != 3 || *end != '\0' || port < 0 || port > 65535) {
    fprintf(stderr, "usage: http PORT DIR (PORT 0: any free port)\n");
    return 2;
  }
  root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    fprintf(stderr, "http: cannot open the directory %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int one = 1;
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
    fprintf(stderr, "http: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 1;
  }

  loop = gy_loop_create(loop_ui);
  gy_watch_opaque* accepting = gy_watch_create(loop, listener, watch_readable);
  gy_signal_opaque* interrupt = gy_signal_create(loop, SIGINT);
  gy_signal_opaque* terminate = gy_signal_create(loop, SIGTERM);
  if (accepting == NULL || gy_watch_start(accepting, on_listener, &listener) != 0 ||
      gy_signal_start(interrupt, on_signal, NULL) != 0 || gy_signal_start(terminate, on_signal, NULL) != 0) {
    fprintf(stderr, "http: %s\n", strerror(errno));
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  gy_loop_run(loop);

  /* Connections still open are the process's to close at exit. */
  gy_signal_free(interrupt);
  gy_signal_free(terminate);
  gy_watch_free(accepting);
  close(listener);
  gy_loop_release(loop);
  return 0;
}
