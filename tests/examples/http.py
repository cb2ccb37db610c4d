# SPDX-License-Identifier: MIT
"""Runs the http example as a user would, over loopback: http.py HTTP_BIN DIR.

Serves a directory made in DIR (a small file, a file larger than the socket
buffers, a nested one, a FIFO, symlinks that stay inside and symlinks that
lead to a secret beside the directory) and checks the answers to keep-alive
and pipelined requests, HEAD, bodies with and without a Content-Length, heads
over the bound, bad request lines, unknown methods and every way of naming a
path outside the directory; then that SIGTERM ends the server with 0."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SCALE = float(os.environ.get("DAVEVAR_TEST_TIMEOUT_SCALE", "1") or 1)
TIMEOUT = 10 * SCALE
SECRET = b"the secret beside the served directory\n"
HELLO = b"Hello from davevar\n"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Reads responses off one connection; HEAD responses carry no body."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError
        self.buf += data

    def response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        m = re.fullmatch(r"HTTP/1\.1 (\d{3}) .*", lines[0])
        assert m, "bad status line %r" % lines[0]
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            assert name.lower() not in headers, "%s twice" % name
            headers[name.lower()] = value.strip()
        length = 0 if head_only else int(headers["content-length"])
        while len(self.buf) < length:
            self.fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(m.group(1)), headers, body

    def at_end(self):
        """True when the server closed the connection with nothing more."""
        try:
            while True:
                if self.buf:
                    return False
                self.fill()
        except EOFError:
            return True
        except ConnectionResetError:
            return False


def get(path, host=True, extra="", method="GET"):
    return ("%s %s HTTP/1.1\r\n%s%s\r\n" % (method, path, "Host: t\r\n" if host else "", extra)).encode("latin-1")


def one(port, raw, head_only=False):
    """Sends raw bytes on a new connection and reads one response."""
    with connect(port) as s:
        s.sendall(raw)
        return Reader(s).response(head_only)


def make_tree(top):
    shutil.rmtree(top, ignore_errors=True)
    root = os.path.join(top, "root")
    os.makedirs(os.path.join(root, "sub"))
    with open(os.path.join(top, "secret"), "wb") as f:
        f.write(SECRET)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"a small file\n")
    with open(os.path.join(root, "sub", "inner.txt"), "wb") as f:
        f.write(b"inner\n")
    big = os.urandom(5 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(big)
    os.symlink("small.txt", os.path.join(root, "in"))
    os.symlink("../small.txt", os.path.join(root, "sub", "up_inside"))
    os.symlink("../secret", os.path.join(root, "out"))
    os.symlink(os.path.join(top, "secret"), os.path.join(root, "out_absolute"))
    os.symlink("..", os.path.join(root, "dir_out"))
    os.mkfifo(os.path.join(root, "fifo"))
    return root, big


def main():
    server_bin, top = sys.argv[1], sys.argv[2]
    root, big = make_tree(top)
    server = subprocess.Popen([server_bin, "0", root], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
        if not m:
            print("FAIL: no port printed: %r %r" % (line, server.stderr.read()), file=sys.stderr)
            return 1
        run(int(m.group(1)), big, server.pid)
        server.send_signal(signal.SIGTERM)
        code = server.wait(timeout=TIMEOUT)
        check(code == 0, "http exited with %d on SIGTERM" % code)
    finally:
        if server.poll() is None:
            server.kill()
    return 1 if failures else 0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def run(port, big, pid):
    # Keep-alive: one connection, several requests, HEAD without a body.
    with connect(port) as s:
        r = Reader(s)
        s.sendall(get("/"))
        status, h, body = r.response()
        check(status == 200 and body == HELLO and h["content-length"] == str(len(HELLO)), "GET /")
        check("date" in h and h.get("connection") == "keep-alive", "GET / headers %r" % h)
        s.sendall(get("/small.txt"))
        status, h, body = r.response()
        check(status == 200 and body == b"a small file\n" and h["content-type"].startswith("text/plain"), "small file")
        s.sendall(get("/small.txt", method="HEAD"))
        status, h, body = r.response(head_only=True)
        check(status == 200 and h["content-length"] == "13", "HEAD of the small file: %r" % h)
        s.sendall(get("/nothing-here", method="HEAD"))
        status, h, _ = r.response(head_only=True)
        check(status == 404 and int(h["content-length"]) > 0, "HEAD of a missing file")
        s.sendall(get("/sub/inner.txt"))  # a HEAD's body would show up here
        status, _, body = r.response()
        check(status == 200 and body == b"inner\n", "GET after HEAD on one connection")

    # Pipelined: three requests in one send, answered in order; the last
    # one closes.
    with connect(port) as s:
        s.sendall(get("/small.txt") + get("/", method="HEAD") + get("/sub/inner.txt", extra="Connection: close\r\n"))
        r = Reader(s)
        a, b, c = r.response(), r.response(head_only=True), r.response()
        check(a[0] == 200 and a[2] == b"a small file\n", "pipelined first")
        check(b[0] == 200 and b[1]["content-length"] == str(len(HELLO)), "pipelined HEAD")
        check(c[0] == 200 and c[2] == b"inner\n" and c[1].get("connection") == "close", "pipelined last")
        check(r.at_end(), "Connection: close left the connection open")

    # More pipelined requests than the head buffer holds, sent by one thread
    # while another reads: all answered, in order.
    with connect(port) as s:
        count = 2000
        paths = ["/", "/small.txt"]
        sender = threading.Thread(target=lambda: s.sendall(b"".join(get(paths[i % 2]) for i in range(count))))
        sender.start()
        r = Reader(s)
        bodies = [r.response()[2] for _ in range(count)]
        sender.join()
        right = sum(1 for i, body in enumerate(bodies) if body == [HELLO, b"a small file\n"][i % 2])
        check(right == count, "%d of %d pipelined requests answered in order" % (right, count))

    # A client that asks for much and reads nothing: the server holds back
    # instead of buffering the responses.
    with connect(port) as s:
        before = rss_kib(pid)
        s.sendall(get("/big.bin") * 100)
        time.sleep(1)
        grown = rss_kib(pid) - before
        check(grown < 32 << 10, "the server grew by %d KiB for a client that does not read" % grown)

    # A head sent one byte at a time.
    with connect(port) as s:
        for byte in get("/small.txt"):
            s.send(bytes([byte]))
        status, _, body = Reader(s).response()
        check(status == 200 and body == b"a small file\n", "a head in single bytes")

    # HTTP/1.0: closed unless asked to stay.
    with connect(port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        r = Reader(s)
        status, h, body = r.response()
        check(status == 200 and body == HELLO and h.get("connection") == "close" and r.at_end(), "HTTP/1.0")
    with connect(port) as s:
        r = Reader(s)
        for _ in range(2):
            s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, h, _ = r.response()
            check(status == 200 and h.get("connection") == "keep-alive", "HTTP/1.0 keep-alive")

    # A head over the bound: 431, and the connection ends.
    with connect(port) as s:
        s.sendall(get("/", extra="X-Long: %s\r\n" % ("a" * 9000)))
        r = Reader(s)
        status, h, _ = r.response()
        check(status == 431 and h.get("connection") == "close" and r.at_end(), "head over the bound: %d" % status)

    # Bodies: dropped with a Content-Length, taken for the next request
    # without one, refused when too long, twice given, or chunked.
    with connect(port) as s:
        r = Reader(s)
        s.sendall(get("/small.txt", extra="Content-Length: 5\r\n") + b"hello" + get("/"))
        a, b = r.response(), r.response()
        check(a[0] == 200 and b[0] == 200 and b[2] == HELLO, "a body with its Content-Length dropped")
        s.sendall(get("/upload", method="POST", extra="Content-Length: 3\r\n") + b"abc")
        status, h, _ = r.response()
        check(status == 405 and h.get("allow") == "GET, HEAD", "POST: %d %r" % (status, h))
        s.sendall(get("/") + b"body without a length\r\n")
        a, b = r.response(), r.response()
        check(a[0] == 200 and b[0] == 400 and r.at_end(), "a body without a Content-Length")
    for name, extra, want in [
        ("oversized", "Content-Length: 2000000\r\n", 413),
        ("overflowing", "Content-Length: 123456789012345678901234567890\r\n", 413),
        ("duplicate", "Content-Length: 1\r\nContent-Length: 1\r\n", 400),
        ("not a number", "Content-Length: 1x\r\n", 400),
        ("chunked", "Transfer-Encoding: chunked\r\n", 501),
        ("chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n", 400),
    ]:
        with connect(port) as s:
            s.sendall(get("/", method="POST", extra=extra) + b"x")
            r = Reader(s)
            status, h, _ = r.response()
            check(status == want and h.get("connection") == "close" and r.at_end(), "%s body: %d" % (name, status))

    # Methods: unknown ones get 501 and the connection goes on.
    with connect(port) as s:
        r = Reader(s)
        s.sendall(get("/", method="BREW") + get("/"))
        a, b = r.response(), r.response()
        check(a[0] == 501 and b[0] == 200, "unknown method: %d" % a[0])

    # Bad request lines and heads: 400 (505 for another version), then
    # closed; a target that is no path or badly escaped ends only its request.
    for raw, want, closes in [
        (b"GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400, True),
        (b"GET / HTTP/1.1 \r\nHost: t\r\n\r\n", 400, True),
        (b"GET /\r\n\r\n", 400, True),
        (b"GET / HTTP/1.1\nHost: t\n\n", 400, True),
        (b"GET /a\x01b HTTP/1.1\r\nHost: t\r\n\r\n", 400, True),
        (b"G@T / HTTP/1.1\r\nHost: t\r\n\r\n", 400, True),
        (b"GET / HTTP/1.1\r\n\r\n", 400, True),
        (b"GET / HTTP/1.1\r\nHost: t\r\n folded\r\n\r\n", 400, True),
        (b"GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400, True),
        (b"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, True),
        (b"GET http://t/ HTTP/1.1\r\nHost: t\r\n\r\n", 400, False),
        (b"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, False),
    ]:
        with connect(port) as s:
            s.sendall(raw + get("/"))
            r = Reader(s)
            status, _, _ = r.response()
            check(status == want, "%r: %d" % (raw, status))
            check(r.at_end() if closes else r.response()[0] == 200, "%r: the connection after it" % raw)

    # Paths out of the directory, in every spelling: 403 or 404, never the
    # secret. Those inside are served, through symlinks that stay inside too.
    for path in [
        "/../secret", "/sub/../../secret", "/sub/..", "/./small.txt", "/%2e%2e/secret", "/%2E%2E/secret",
        "/.%2e/secret", "/%2e./secret", "/sub%2f..%2f..%2fsecret", "/%2e%2e%2fsecret", "/sub/%2e%2e/%2e%2e/secret",
        "/small.txt%00", "/%00../secret", "/small.txt%00.html", "/out", "/out_absolute", "/dir_out/secret",
        "/dir_out/root/small.txt", "/sub/", "/fifo", "/nothing", "/small.txt/x",
    ]:
        status, _, body = one(port, get(path))
        check(status in (403, 404) and SECRET not in body, "%s: %d" % (path, status))
    for path, want in [("/in", b"a small file\n"), ("/sub/up_inside", b"a small file\n"), ("/%73mall.txt", b"a small file\n"),
                       ("//sub///inner.txt?q=/../..", b"inner\n")]:
        status, _, body = one(port, get(path))
        check(status == 200 and body == want, "%s inside: %d" % (path, status))

    # A file larger than the socket's buffers, read only after a pause so the
    # server has to wait for room: whole, with its length, and the
    # connection still serves.
    with connect(port) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        s.sendall(get("/big.bin") + get("/big.bin", method="HEAD") + get("/"))
        time.sleep(0.2)
        r = Reader(s)
        status, h, body = r.response()
        check(status == 200 and h["content-length"] == str(len(big)) and body == big,
              "big file: %d, %s bytes said, %d read" % (status, h.get("content-length"), len(body)))
        check(h["content-type"] == "application/octet-stream", "big file's type")
        status, h, _ = r.response(head_only=True)
        check(status == 200 and h["content-length"] == str(len(big)), "HEAD of the big file")
        status, _, body = r.response()
        check(status == 200 and body == HELLO, "after the big file")

    # A client that half-closes after its requests still gets every answer,
    # then the end of the stream.
    with connect(port) as s:
        s.sendall(get("/big.bin") + get("/"))
        s.shutdown(socket.SHUT_WR)
        r = Reader(s)
        a, b = r.response(), r.response()
        check(a[2] == big and b[2] == HELLO and r.at_end(), "answers after the client's half-close")


if __name__ == "__main__":
    sys.exit(main())
