/* SPDX-License-Identifier: MIT */
/* echo: a TCP echo server on 127.0.0.1, on the main thread's loop.
 *
 *   echo PORT      (0: any free port)
 *
 * Prints "listening on 127.0.0.1:PORT" once it accepts connections, sends
 * every byte it receives back to its sender, and exits 0 on SIGINT or SIGTERM.
 * Each connection is a stream: what a read gives is written back from the
 * same buffer, and a client that sends faster than it reads is held back by
 * stopping its reads while much is queued for it. */
#include <arpa/inet.h>
#include <davevar.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { most_queued = 1 << 20 }; /* bytes waiting for a client before its reads stop */

static gy_loop_opaque* loop;

/* A connection's state: the echoes not yet written, each in its own buffer,
 * whether its reads are held back, and whether it ends once they are out. */
struct connection {
  int pending;
  int held;
  int ending;
};

static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf);

/* Freed once nothing of it is in flight: a freed stream tells no callback,
 * so the buffers of its queued writes would never come back. */
static void end_if_done(gy_stream_opaque* s) {
  struct connection* c = gy_stream_get_data(s);
  if (!c->ending || c->pending > 0) return;
  free(c);
  gy_stream_free(s);
}

static void give_buffer(gy_stream_opaque* s, size_t suggested, gy_buf_t* buf) {
  (void)s;
  buf->base = malloc(suggested);
  buf->size = buf->base != NULL ? suggested : 0;
}

static void on_shut(gy_stream_opaque* s, long long result, void* data) {
  (void)result;
  (void)data;
  struct connection* c = gy_stream_get_data(s);
  c->ending = 1;
  end_if_done(s);
}

static void on_written(gy_stream_opaque* s, long long result, void* data) {
  struct connection* c = gy_stream_get_data(s);
  free(data);
  c->pending--;
  if (result < 0) c->ending = 1; /* the client is gone */
  if (c->held && !c->ending && gy_stream_write_queue_size(s) < most_queued / 4) {
    c->held = 0;
    gy_stream_read_start(s, give_buffer, on_read);
  }
  end_if_done(s);
}

static void on_read(gy_stream_opaque* s, long long n, const gy_buf_t* buf) {
  struct connection* c = gy_stream_get_data(s);
  if (n < 0 && errno == EAGAIN) { /* nothing after all; reading goes on with a new buffer */
    free(buf->base);
    return;
  }
  gy_buf_t out = {buf->base, n > 0 ? (size_t)n : 0, NULL};
  if (n > 0 && gy_stream_write(s, &out, 1, on_written, buf->base) == 0) {
    c->pending++;
    if (gy_stream_write_queue_size(s) > most_queued) {
      c->held = 1;
      gy_stream_read_stop(s);
    }
    return;
  }
  free(buf->base);
  /* The end of the stream: half-closed once the echo is out; else gone. */
  if (n != 0 || gy_stream_shutdown(s, on_shut, NULL) != 0) c->ending = 1;
  end_if_done(s);
}

static void on_connection(gy_listener_opaque* l, gy_stream_opaque* s, void* data) {
  (void)l;
  (void)data;
  if (s == NULL) return; /* refused at the descriptor limit; the listener goes on */
  struct connection* c = calloc(1, sizeof *c);
  gy_stream_set_data(s, c);
  if (c == NULL || gy_stream_read_start(s, give_buffer, on_read) != 0) {
    free(c);
    gy_stream_free(s);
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
  long port = argc == 2 ? strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || *end != '\0' || port < 0 || port > 65535) {
    fprintf(stderr, "usage: echo PORT (0: any free port)\n");
    return 2;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t len = sizeof addr;

  loop = gy_loop_create(loop_ui);
  gy_listener_opaque* listener = gy_listener_create(loop, (struct sockaddr*)&addr, sizeof addr, 128);
  if (listener == NULL || gy_listener_address(listener, (struct sockaddr*)&addr, &len) != 0) {
    fprintf(stderr, "echo: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 1;
  }
  gy_signal_opaque* interrupt = gy_signal_create(loop, SIGINT);
  gy_signal_opaque* terminate = gy_signal_create(loop, SIGTERM);
  if (gy_listener_start(listener, on_connection, NULL) != 0 || gy_signal_start(interrupt, on_signal, NULL) != 0 ||
      gy_signal_start(terminate, on_signal, NULL) != 0) {
    fprintf(stderr, "echo: %s\n", strerror(errno));
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  gy_loop_run(loop);

  /* Connections still open are the process's to close at exit. */
  gy_signal_free(interrupt);
  gy_signal_free(terminate);
  gy_listener_free(listener);
  gy_loop_release(loop);
  return 0;
}
