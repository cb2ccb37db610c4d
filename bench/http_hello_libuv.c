/* SPDX-License-Identifier: MIT */
/* http_hello's peer on libuv: a minimal keep-alive responder on 127.0.0.1
 * that answers each request head (up to its empty line) with the text the
 * http example gives for GET /, on one thread. It parses nothing else.
 *
 *   http_hello_libuv PORT    (0: any free port; prints "listening on 127.0.0.1:PORT") */
#define _GNU_SOURCE /* memmem */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

static const char response[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\nHello from davevar\n";

struct connection {
  uv_tcp_t tcp;
  char in[8192];
  size_t in_len;
};

static uv_loop_t* loop;

static void on_closed(uv_handle_t* handle) { free(handle); }

static void give_buffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
  struct connection* c = (struct connection*)handle;
  (void)suggested;
  *buf = uv_buf_init(c->in + c->in_len, (unsigned)(sizeof c->in - c->in_len));
}

static void on_written(uv_write_t* req, int status) {
  (void)status;
  free(req);
}

static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf) {
  struct connection* c = (struct connection*)stream;
  (void)buf;
  if (n < 0 || (n == 0 && c->in_len == sizeof c->in)) {
    uv_close((uv_handle_t*)stream, on_closed);
    return;
  }
  c->in_len += (size_t)n;
  /* One response per complete head; what follows the last one waits. */
  size_t heads = 0, done = 0;
  for (char* end; (end = memmem(c->in + done, c->in_len - done, "\r\n\r\n", 4)) != NULL;) {
    done = (size_t)(end - c->in) + 4;
    heads++;
  }
  memmove(c->in, c->in + done, c->in_len - done);
  c->in_len -= done;
  if (heads == 0) return;
  uv_write_t* req = malloc(sizeof *req + heads * sizeof(uv_buf_t));
  uv_buf_t* bufs = (uv_buf_t*)(req + 1);
  for (size_t i = 0; i < heads; i++) bufs[i] = uv_buf_init((char*)response, sizeof response - 1);
  uv_write(req, stream, bufs, (unsigned)heads, on_written);
}

static void on_connection(uv_stream_t* server, int status) {
  if (status < 0) return;
  struct connection* c = calloc(1, sizeof *c);
  uv_tcp_init(loop, &c->tcp);
  if (uv_accept(server, (uv_stream_t*)&c->tcp) != 0) {
    uv_close((uv_handle_t*)&c->tcp, on_closed);
    return;
  }
  uv_tcp_nodelay(&c->tcp, 1);
  uv_read_start((uv_stream_t*)&c->tcp, give_buffer, on_read);
}

int main(int argc, char** argv) {
  loop = uv_default_loop();
  uv_tcp_t server;
  struct sockaddr_in addr;
  uv_ip4_addr("127.0.0.1", argc == 2 ? atoi(argv[1]) : 0, &addr);
  uv_tcp_init(loop, &server);
  int len = sizeof addr;
  if (uv_tcp_bind(&server, (const struct sockaddr*)&addr, 0) != 0 ||
      uv_listen((uv_stream_t*)&server, SOMAXCONN, on_connection) != 0 ||
      uv_tcp_getsockname(&server, (struct sockaddr*)&addr, &len) != 0) {
    fprintf(stderr, "http_hello_libuv: cannot listen\n");
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  return uv_run(loop, UV_RUN_DEFAULT);
}
