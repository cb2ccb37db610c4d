/* SPDX-License-Identifier: MIT */
/* echo: a TCP echo server on 127.0.0.1, on the main thread's loop.
 *
 *   echo PORT      (0: any free port)
 *
 * Prints "listening on 127.0.0.1:PORT" once it accepts connections, sends
 * every byte it receives back to its sender, and exits 0 on SIGINT or SIGTERM.
 * Each descriptor is watched with gy_watch_*: the listening socket for
 * readable (a connection waits), each connection for readable while it has
 * nothing left to send back, and for writable while it has. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <davevar.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct connection {
  int fd;
  gy_watch_opaque* readable;
  gy_watch_opaque* writable;
  char buf[16384];
  size_t head, tail; /* bytes not yet sent back: buf[head, tail) */
};

static gy_loop_opaque* loop;

static void on_writable(gy_watch_opaque* w, int revents, void* data);

static void drop(struct connection* c) {
  gy_watch_free(c->readable); /* stopped before the descriptor closes */
  gy_watch_free(c->writable);
  close(c->fd);
  free(c);
}

/* Sends what is left; 0 when all of it went, 1 when the socket is full, -1 on
 * an error. */
static int flush(struct connection* c) {
  while (c->head < c->tail) {
    ssize_t n = send(c->fd, c->buf + c->head, c->tail - c->head, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    c->head += (size_t)n;
  }
  c->head = c->tail = 0;
  return 0;
}

static void on_readable(gy_watch_opaque* w, int revents, void* data) {
  struct connection* c = data;
  (void)w;
  (void)revents;
  ssize_t n = recv(c->fd, c->buf, sizeof c->buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) { /* the end of the stream or an error */
    drop(c);
    return;
  }
  c->head = 0;
  c->tail = (size_t)n;
  int sent = flush(c);
  if (sent < 0) {
    drop(c);
  } else if (sent > 0) { /* read no more until the rest is out */
    gy_watch_stop(c->readable);
    gy_watch_start(c->writable, on_writable, c);
  }
}

static void on_writable(gy_watch_opaque* w, int revents, void* data) {
  struct connection* c = data;
  (void)w;
  (void)revents;
  int sent = flush(c);
  if (sent < 0) {
    drop(c);
  } else if (sent == 0) {
    gy_watch_stop(c->writable);
    gy_watch_start(c->readable, on_readable, c);
  }
}

static void on_listener(gy_watch_opaque* w, int revents, void* data) {
  int listener = *(int*)data;
  (void)w;
  (void)revents;
  int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return; /* gone meanwhile, or out of descriptors: try at the next pass */
  struct connection* c = calloc(1, sizeof *c);
  if (c == NULL) {
    close(fd);
    return;
  }
  c->fd = fd;
  c->readable = gy_watch_create(loop, fd, watch_readable);
  c->writable = gy_watch_create(loop, fd, watch_writable);
  if (c->readable == NULL || c->writable == NULL || gy_watch_start(c->readable, on_readable, c) != 0) {
    if (c->readable) gy_watch_free(c->readable);
    if (c->writable) gy_watch_free(c->writable);
    close(fd);
    free(c);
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
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int one = 1;
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
    fprintf(stderr, "echo: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 1;
  }

  loop = gy_loop_create(loop_ui);
  gy_watch_opaque* accepting = gy_watch_create(loop, listener, watch_readable);
  gy_signal_opaque* interrupt = gy_signal_create(loop, SIGINT);
  gy_signal_opaque* terminate = gy_signal_create(loop, SIGTERM);
  if (accepting == NULL || gy_watch_start(accepting, on_listener, &listener) != 0 ||
      gy_signal_start(interrupt, on_signal, NULL) != 0 || gy_signal_start(terminate, on_signal, NULL) != 0) {
    fprintf(stderr, "echo: %s\n", strerror(errno));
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
