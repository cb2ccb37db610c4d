// SPDX-License-Identifier: MIT
// The trace-event JSON file of a trace session, written from the copies of
// the threads' rings.
#include "platform/trace_file.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gyre::platform::trace {
namespace {

// The length of the UTF-8 sequence at `p` (of `left` bytes), or 0 for one
// that is not well formed (overlong, a surrogate, past U+10FFFF, cut short).
size_t utf8_length(const unsigned char* p, size_t left) noexcept {
  // Reads p[0] unconditionally, so `left` must be at least 1. An ASCII byte also yields 0, so the
  // caller has to handle bytes below 0x80 itself.
  size_t n;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, so two-byte leads begin at 0xc2.
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    n = 2;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    n = 3;
    // The second byte alone settles the three-byte edge cases: e0 9f would encode a value below
    // U+0800, which fits two bytes, and ed a0 is where the surrogates start (U+D800).
    if (p[0] == 0xe0) low = 0xa0;
    if (p[0] == 0xed) high = 0x9f;
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    n = 4;
    // Likewise f0 8f stays below U+10000, and f4 90 would be U+110000, one past the last code
    // point.
    if (p[0] == 0xf0) low = 0x90;
    if (p[0] == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length test must come first: it keeps p[1], and p[2] and p[3] in the loop below, inside
  // the text.
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return n;
}

// `text` as a JSON string. Names come from outside (the program's path, a
// module's): a byte that is not UTF-8 becomes U+FFFD, as a JSON reader
// refuses the whole file otherwise.
void json_string(std::string& out, const std::string& text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // No increment here: each branch moves `i` by what it consumed, one byte or a whole sequence.
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t n = utf8_length(p + i, text.size() - i);
      if (n == 0) {
        // Only the bad byte is skipped, so decoding picks up again at the next one. The bytes e2
        // 82 41 give two replacement characters and then "A", not one that swallows the letter.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

// "symbol", or "module+0xOFFSET" for a function without a dynamic symbol
// (addr2line -e module OFFSET names it).
std::string callback_name(const void* fn) {
  Dl_info info{};
  char text[64];
  if (dladdr(fn, &info) != 0) {
    // dladdr reports the nearest symbol at or below the address, so without the exact match a
    // static function would carry its neighbour's name.
    if (info.dli_sname != nullptr && info.dli_saddr == fn) return info.dli_sname;
    if (info.dli_fname != nullptr) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      // Relative to the module's load base, so the offset stays the same from run to run when the
      // module loads elsewhere.
      std::snprintf(text, sizeof text, "+0x%zx",
                    static_cast<size_t>(static_cast<const char*>(fn) - static_cast<const char*>(info.dli_fbase)));
      return std::string(slash != nullptr ? slash + 1 : info.dli_fname) + text;
    }
  }
  std::snprintf(text, sizeof text, "%p", fn);
  return text;
}

const char* callback_kind_name(uint8_t kind) noexcept {
  // Indexed by gy_callback_kind.
  static const char* const names[] = {"task", "async", "timer",   "file",    "watch",    "signal", "connection",
                                      "read", "write", "resolve", "process", "fs_event", "fs",     "datagram"};
  // The bound keeps a kind without an entry in the table from reading past it.
  return kind < sizeof names / sizeof names[0] ? names[kind] : "callback";
}

// Builds the JSON in out_ and writes it to fd_ in large pieces. begin() comes first and once, then
// thread() and add() in any number, then end(). begin() leaves one object in the traceEvents
// array, so every later one can start with a comma. The descriptor is not closed here.
class writer {
 public:
  writer(int fd, double ns_per_tick) : fd_(fd), ns_per_tick_(ns_per_tick), pid_(::getpid()) {}

  bool ok() const noexcept { return error_ == 0; }
  int error() const noexcept { return error_; }

  void begin(uint64_t dropped, const std::vector<std::pair<int, uint64_t>>& dropped_by_thread) {
    out_ += "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"producer\":\"davevar\",\"ring_events\":";
    out_ += std::to_string(ring_events);
    out_ += ",\"dropped_events\":";
    out_ += std::to_string(dropped);
    out_ += ",\"dropped_events_by_thread\":{";
    bool first = true;
    for (const auto& [tid, n] : dropped_by_thread) {
      if (!first) out_ += ',';
      first = false;
      // Thread ids are quoted because JSON object keys must be strings.
      out_ += '"' + std::to_string(tid) + "\":" + std::to_string(n);
    }
    out_ += "}},\"traceEvents\":[\n";
    out_ += "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + std::to_string(pid_) +
            ",\"tid\":" + std::to_string(pid_) + ",\"args\":{\"name\":";
    json_string(out_, process_name());
    out_ += "}}";
  }

  void thread(int tid, const std::string& name) {
    out_ += ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + std::to_string(pid_) +
            ",\"tid\":" + std::to_string(tid) + ",\"args\":{\"name\":";
    json_string(out_, name.empty() ? "thread " + std::to_string(tid) : name);
    out_ += "}}";
    flush_if_big();
  }

  void add(int tid, const event& e) {
    // An event may start before the origin. The unsigned difference then wraps, and micros()
    // undoes that when told the sign.
    const std::string where = ",\"pid\":" + std::to_string(pid_) + ",\"tid\":" + std::to_string(tid) +
                              ",\"ts\":" + micros(e.start - origin_ticks(), e.start < origin_ticks());
    switch (e.type) {
      case event_type::callback:
        out_ += ",\n{\"ph\":\"X\",\"cat\":\"callback\",\"name\":\"";
        out_ += callback_kind_name(e.callback_kind);
        out_ += '"' + where + ",\"dur\":" + micros(e.value, false) + ",\"args\":{\"loop\":\"" +
                loop_name(e.kind, e.loop) + "\",\"callback\":";
        json_string(out_, name_of(e.fn));
        // Left out when there was no queue wait to measure, which keeps that apart from a wait of
        // zero.
        if (e.flag) out_ += ",\"wait_us\":" + micros(e.id, false);
        out_ += "}}";
        break;
      case event_type::queue:
        // Loop name in the counter's name, so that each loop gets a track of its own. The count is
        // stored unsigned and cast back, so a negative one prints as such.
        out_ += ",\n{\"ph\":\"C\",\"name\":\"queue " + loop_name(e.kind, e.loop) + '"' + where +
                ",\"args\":{\"tasks\":" + std::to_string(static_cast<int64_t>(e.value)) + "}}";
        break;
      case event_type::transfer_begin:
      case event_type::transfer_end: {
        const bool begin = e.type == event_type::transfer_begin;
        char id[32];
        std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(e.id));
        // Viewers pair "b" with "e" by category, id and name, so both records of a transfer need
        // the same id and the same write flag.
        out_ += ",\n{\"ph\":\"" + std::string(begin ? "b" : "e") + "\",\"cat\":\"file\",\"name\":\"" +
                (e.flag ? "write" : "read") + "\",\"id\":\"" + id + '"' + where;
        if (begin) {
          out_ +=
              ",\"args\":{\"loop\":\"" + loop_name(e.kind, e.loop) + "\",\"bytes\":" + std::to_string(e.value) + '}';
        }
        out_ += '}';
        break;
      }
      case event_type::pool_threads:
        out_ += ",\n{\"ph\":\"C\",\"name\":\"pool threads\"" + where +
                ",\"args\":{\"threads\":" + std::to_string(e.value) + "}}";
        break;
    }
    flush_if_big();
  }

  void end() {
    out_ += "\n]}\n";
    flush();
  }

 private:
  static std::string process_name() {
    char path[4096];
    // readlink adds no terminator, hence the byte held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "davevar host";
    path[n] = 0;
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
  }

  // `ticks` as microseconds with three decimals, which keeps whole nanoseconds. With `negative`,
  // `ticks` is a wrapped difference: start 900 and origin 1000 give 2^64 - 100, negated back to
  // 100, and at 0.5 ns per tick the text is "-0.050".
  std::string micros(uint64_t ticks, bool negative) const {
    const double us = static_cast<double>(negative ? 0 - ticks : ticks) * ns_per_tick_ / 1000.0;
    char text[40];
    std::snprintf(text, sizeof text, "%s%.3f", negative ? "-" : "", us);
    return text;
  }

  // Looks each function up once per file, as a callback tends to recur in many events. The
  // reference stays valid while the map grows, since rehashing does not move its elements.
  const std::string& name_of(const void* fn) {
    auto it = names_.find(fn);
    if (it == names_.end()) it = names_.emplace(fn, callback_name(fn)).first;
    return it->second;
  }

  // Bounds the memory a long trace takes: about 1 MiB plus the last record added.
  void flush_if_big() {
    if (out_.size() >= (1u << 20)) flush();
  }

  void flush() {
    const char* p = out_.data();
    size_t left = out_.size();
    // A short write goes on from where it stopped, and EINTR tries again. Any other error ends the
    // loop for good.
    while (left > 0 && error_ == 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Cleared after a failure too: later records are formatted and dropped, so the buffer cannot
    // grow without limit.
    out_.clear();
  }

  const int fd_;
  const double ns_per_tick_;
  const int pid_;
  // The first write error. Once set, flush() writes nothing more, so a later error cannot replace
  // it.
  int error_ = 0;
  std::string out_;
  std::unordered_map<const void*, std::string> names_;
};

}  // namespace

int write_file(int fd, const std::vector<ring_copy>& rings) {
  uint64_t dropped = 0;
  std::vector<std::pair<int, uint64_t>> dropped_by_thread;
  // A pass of its own, because the loss counts go in the file's header, ahead of any event.
  for (const ring_copy& c : rings) {
    dropped += c.dropped;
    if (c.dropped > 0) dropped_by_thread.emplace_back(c.tid, c.dropped);
  }
  // The rate is taken once, so all times in the file share one scale.
  writer w(fd, ns_per_tick());
  w.begin(dropped, dropped_by_thread);
  for (const ring_copy& c : rings) {
    // A ring with neither events nor a name gets no track, though its losses are already in the
    // header's counts.
    if (c.events.empty() && c.name.empty()) continue;
    w.thread(c.tid, c.name);
    for (const event& e : c.events) w.add(c.tid, e);
  }
  w.end();
  return w.error();
}

}  // namespace gyre::platform::trace
