/* SPDX-License-Identifier: MIT */
/* http_hello's peer on libevent: evhttp on 127.0.0.1 answering every request
 * with the text the http example gives for GET /, on one thread.
 *
 *   http_hello_libevent PORT    (0: any free port; prints "listening on 127.0.0.1:PORT") */
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

static const char hello[] = "Hello from davevar\n";

static void on_request(struct evhttp_request* req, void* data) {
  struct evbuffer* body = data;
  evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain; charset=utf-8");
  evbuffer_add_reference(body, hello, sizeof hello - 1, NULL, NULL);
  evhttp_send_reply(req, 200, "OK", body);
}

int main(int argc, char** argv) {
  int port = argc == 2 ? atoi(argv[1]) : 0;
  struct event_base* base = event_base_new();
  struct evhttp* http = base ? evhttp_new(base) : NULL;
  struct evbuffer* body = evbuffer_new();
  struct evhttp_bound_socket* bound =
      http ? evhttp_bind_socket_with_handle(http, "127.0.0.1", (unsigned short)port) : NULL;
  if (bound == NULL || body == NULL) {
    fprintf(stderr, "http_hello_libevent: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  evhttp_set_gencb(http, on_request, body);
  struct sockaddr_storage addr;
  ev_socklen_t len = sizeof addr;
  getsockname(evhttp_bound_socket_get_fd(bound), (struct sockaddr*)&addr, &len);
  printf("listening on 127.0.0.1:%d\n", ntohs(((struct sockaddr_in*)&addr)->sin_port));
  fflush(stdout);
  event_base_dispatch(base);
  return 0;
}
