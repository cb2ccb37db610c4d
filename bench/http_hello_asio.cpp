// SPDX-License-Identifier: MIT
// http_hello's peer on Boost.Asio: a minimal keep-alive responder on
// 127.0.0.1 that answers each request head (up to its empty line) with the
// text the http example gives for GET /, on one thread. It parses nothing else.
//
//   http_hello_asio PORT    (0: any free port; prints "listening on 127.0.0.1:PORT")
// clang-format off
#include <utility>  // before asio, whose awaitable.hpp needs std::exchange
// clang-format on
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view response =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\nHello from davevar\n";

class connection : public std::enable_shared_from_this<connection> {
 public:
  explicit connection(tcp::socket socket) : socket_(std::move(socket)) { socket_.set_option(tcp::no_delay(true)); }
  void read() {
    socket_.async_read_some(asio::buffer(in_ + in_len_, sizeof in_ - in_len_),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
                              if (!error && n > 0) self->answer(n);
                            });
  }

 private:
  // One response per complete head; what follows the last one waits.
  void answer(std::size_t n) {
    in_len_ += n;
    std::string_view in(in_, in_len_);
    std::size_t done = 0, heads = 0;
    for (std::size_t end; (end = in.find("\r\n\r\n", done)) != std::string_view::npos; heads++) done = end + 4;
    std::memmove(in_, in_ + done, in_len_ - done);
    in_len_ -= done;
    if (heads == 0) {
      if (in_len_ == sizeof in_) return;  // a head too long: the connection ends
      read();
      return;
    }
    out_.assign(heads, asio::buffer(response));
    asio::async_write(socket_, out_, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
      if (!error) self->read();
    });
  }

  tcp::socket socket_;
  char in_[8192];
  std::size_t in_len_ = 0;
  std::vector<asio::const_buffer> out_;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code error, tcp::socket socket) {
    if (!error) std::make_shared<connection>(std::move(socket))->read();
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context io(1);
  const auto port = static_cast<unsigned short>(argc == 2 ? std::atoi(argv[1]) : 0);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("listening on 127.0.0.1:%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  accept(acceptor);
  io.run();
  return 0;
}
