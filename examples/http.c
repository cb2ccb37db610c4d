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
 * Each connection is a stream with one buffer for request heads
 * (http_head_max bytes), one for a response head, and (from its first file
 * on) one for the file's bytes on their way out, read and written a chunk at
 * a time, so no client makes the server hold more. Requests that arrive while
 * a response is going out wait in the head buffer; once it is full the stream
 * stops reading, so a client that sends on without reading its responses is
 * held back by the kernel's buffers. */
#include <arpa/inet.h>
#include <davevar.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "http_parse.h"
#include "http_path.h"

enum {
  body_max = 1 << 20,  /* a longer request body is refused; shorter ones are dropped */
  drain_max = 1 << 20, /* bytes read and dropped after the last response before closing anyway */
  chunk_size = 1 << 16 /* a file's bytes per write */
};

static const char hello[] = "Hello from davevar\n";

struct connection {
  gy_stream_opaque* stream;
  struct connection* next; /* in the list of open connections */
  struct connection* prev;
  int reading;                  /* reads are started */
  int peer_done;                /* the client's end of the stream was read */
  int sending;                  /* a response is going out */
  int file;                     /* the file whose bytes follow the response head, or -1 */
  unsigned long long file_left; /* its bytes not yet read for a write */
  unsigned long long discard;   /* bytes of the request's body still to drop */
  int ready;                    /* a response waits in out[] for the body to be dropped */
  int close_after;              /* the connection ends after that response */
  int draining;                 /* half-closed after the last response: reads are dropped */
  size_t drained;
  size_t in_len;
  size_t out_len; /* bytes of out[] not yet given to a write */
  char* chunk;    /* a file's bytes on their way out, made with the first file */
  char in[http_head_max];
  char out[512];
};

static gy_loop_opaque* loop;
static int root = -1; /* the served directory */
static struct connection* open_connections;

static void close_connection(struct connection* c) {
  gy_stream_free(c->stream); /* no callback of it comes after this */
  if (c->file >= 0) close(c->file);
  if (c->prev != NULL)
    c->prev->next = c->next;
  else
    open_connections = c->next;
  if (c->next != NULL) c->next->prev = c->prev;
  free(c->chunk);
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

static void on_written(gy_stream_opaque* s, long long result, void* data);

/* Starts the next write of the response: its head (with the file's first
 * bytes), then one chunk of the file at a time, each started by the callback
 * of the one before. Returns 0, or -1 when the response cannot go on. */
static int send_more(struct connection* c) {
  gy_buf_t bufs[2];
  size_t count = 0;
  if (c->out_len > 0) {
    bufs[count++] = (gy_buf_t){c->out, c->out_len, NULL};
    c->out_len = 0; /* out[] stays as it is until the write is done */
  }
  if (c->file_left > 0) {
    if (c->chunk == NULL && (c->chunk = malloc(chunk_size)) == NULL) return -1;
    ssize_t n;
    do {
      n = read(c->file, c->chunk, c->file_left < chunk_size ? (size_t)c->file_left : chunk_size);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1; /* an error, or the file shrank: the Content-Length sent cannot be kept */
    c->file_left -= (unsigned long long)n;
    bufs[count++] = (gy_buf_t){c->chunk, (size_t)n, NULL};
  }
  return gy_stream_write(c->stream, bufs, count, on_written, NULL);
}

static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf);

static void give_buffer(gy_stream_opaque* s, size_t suggested, gy_buf_t* buf) {
  struct connection* c = gy_stream_get_data(s);
  (void)suggested;
  /* Full (requests wait behind a response): a size of 0 stops reading. */
  buf->base = c->draining ? c->in : c->in + c->in_len;
  buf->size = c->draining ? sizeof c->in : sizeof c->in - c->in_len;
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
  c->sending = 0;
  if (c->file >= 0) close(c->file);
  c->file = -1;
  if (!c->close_after) return;
  gy_stream_shutdown(c->stream, NULL, NULL);
  c->draining = 1;
  c->in_len = 0;
}

/* Serves what the input holds: drops body bytes and answers complete
 * requests in order, one response at a time, until it needs more input or a
 * response is going out; then reads on, unless the head buffer is full or
 * the client has ended. Ends the connection when nothing more can come. */
static void serve(struct connection* c) {
  while (!c->sending && !c->draining) {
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
    c->sending = 1;
    if (send_more(c) != 0) {
      close_connection(c);
      return;
    }
  }
  if (c->peer_done && !c->sending) {
    close_connection(c); /* every request the client sent is answered */
  } else if (!c->reading && !c->peer_done && (c->draining || c->in_len < sizeof c->in)) {
    c->reading = gy_stream_read_start(c->stream, give_buffer, on_read) == 0;
    if (!c->reading) close_connection(c);
  }
}

static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf) {
  struct connection* c = gy_stream_get_data(s);
  (void)buf;
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) c->reading = 0;            /* the stream reads no more by itself */
  if (n < 0 && errno == ENOBUFS) return; /* full: serve() reads again once there is room */
  if (n < 0 || (c->draining && (c->drained += (size_t)n) > drain_max)) {
    close_connection(c); /* an error, or a client that sends on and on after its last response */
    return;
  }
  if (n == 0) {
    c->peer_done = 1;
  } else if (!c->draining) {
    c->in_len += (size_t)n;
  }
  serve(c);
}

static void on_written(gy_stream_opaque* s, long long result, void* data) {
  struct connection* c = gy_stream_get_data(s);
  (void)data;
  if (result < 0 || (c->file_left > 0 && send_more(c) != 0)) {
    close_connection(c); /* the client is gone, or the file cannot be read */
    return;
  }
  if (c->file_left > 0) return;
  finished(c);
  serve(c);
}

static void on_connection(gy_listener_opaque* l, gy_stream_opaque* s, void* data) {
  (void)l;
  (void)data;
  if (s == NULL) return; /* refused at the descriptor limit; the listener goes on */
  struct connection* c = calloc(1, sizeof *c);
  if (c == NULL) {
    gy_stream_free(s);
    return;
  }
  c->stream = s;
  c->file = -1;
  c->next = open_connections;
  if (c->next != NULL) c->next->prev = c;
  open_connections = c;
  gy_stream_set_data(s, c);
  gy_stream_set_nodelay(s, 1); /* pipelined responses go at once */
  serve(c);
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
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t len = sizeof addr;

  loop = gy_loop_create(loop_ui);
  gy_listener_opaque* listener = gy_listener_create(loop, (struct sockaddr*)&addr, sizeof addr, 0);
  if (listener == NULL || gy_listener_address(listener, (struct sockaddr*)&addr, &len) != 0) {
    fprintf(stderr, "http: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 1;
  }
  gy_signal_opaque* interrupt = gy_signal_create(loop, SIGINT);
  gy_signal_opaque* terminate = gy_signal_create(loop, SIGTERM);
  if (gy_listener_start(listener, on_connection, NULL) != 0 || gy_signal_start(interrupt, on_signal, NULL) != 0 ||
      gy_signal_start(terminate, on_signal, NULL) != 0) {
    fprintf(stderr, "http: %s\n", strerror(errno));
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  gy_loop_run(loop);

  while (open_connections != NULL) close_connection(open_connections);
  gy_signal_free(interrupt);
  gy_signal_free(terminate);
  gy_listener_free(listener);
  close(root);
  gy_loop_release(loop);
  return 0;
}
