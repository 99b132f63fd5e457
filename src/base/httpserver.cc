/*
 * Serves connections with the httplib server, but reads each request head before the library sees
 * it. process_and_close_socket runs one connection: it enters the pending list, ReadHead collects
 * a head into a buffer, it leaves the list, and a BoundedStream replays the buffer and then the
 * socket to process_request while capping the body. Bytes the stream received but did not hand out
 * become the start of the next head. The pending list is shared by the connection threads under
 * pendingMu_, and an evicted connection learns of it through a flag on its own stack.
 */
#include "base/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tovra::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSlice{100};  // how often a wait looks for a stop

// Waits up to ms for the socket to be ready for events; true when it is.
bool WaitFor(socket_t sock, short events, std::chrono::milliseconds ms) {
  pollfd p{sock, events, 0};
  while (true) {
    // A negative time would make poll wait without end; clamped to 0 it only looks once.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, ms.count())));
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up counts as ready too, since poll reports both unasked; the recv or send
    // that follows then meets it.
    return r > 0;
  }
}

std::chrono::milliseconds TimeoutOf(time_t sec, time_t usec) {
  // In whole milliseconds: 5 s and 300000 us give 5300, and a rest below 1000 us is dropped.
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// A short answer written directly, before the connection is closed.
void AnswerAndClose(socket_t sock, int status, const char* reason, const std::string& text) {
  const std::string body = text + "\n";
  const std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < msg.size() && WaitFor(sock, POLLOUT, std::chrono::milliseconds(1000))) {
    const ssize_t n = ::send(sock, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// For any other address family ip becomes empty and port keeps the caller's value.
void IPAndPort(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// The connection of one request for the library: the head read before,
// then the socket, with the body capped.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, std::string buffered, size_t headLen, size_t bodyCap,
                std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : sock_(sock),
        buf_(std::move(buffered)),
        headLen_(headLen),
        bodyCap_(bodyCap),
        readTimeout_(readTimeout),
        writeTimeout_(writeTimeout) {}

  bool is_readable() const override {
    // Buffered bytes come first: the socket may stay silent because the rest of the request
    // already lies in buf_.
    return pos_ < buf_.size() || WaitFor(sock_, POLLIN, readTimeout_);
  }
  bool is_writable() const override { return !dead_ && WaitFor(sock_, POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (dead_) return -1;
    // Refilled only once everything buffered is handed out, so bytes keep their order and pos_ can
    // restart at 0.
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (!WaitFor(sock_, POLLIN, readTimeout_)) return -1;
      char tmp[16 * 1024];
      ssize_t n;
      do {
        n = ::recv(sock_, tmp, sizeof tmp, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      buf_.assign(tmp, static_cast<size_t>(n));
    }
    size_t n = std::min(size, buf_.size() - pos_);
    // Bytes after the head are the body's (and its framing's).
    const size_t body = consumed_ > headLen_ ? consumed_ - headLen_ : 0;
    const size_t bodyNow = consumed_ + n > headLen_ ? consumed_ + n - headLen_ : 0;
    // With bodyCap_ at SIZE_MAX this is never true, so the sum headLen_ + bodyCap_ below cannot
    // wrap.
    if (bodyNow > bodyCap_) {
      if (body >= bodyCap_) {
        AnswerAndClose(sock_, 413, "Payload Too Large",
                       "request body larger than " + std::to_string(bodyCap_) + " bytes");
        // From here read and write both fail, so the library cannot put a second answer after the
        // 413.
        dead_ = true;
        return -1;
      }
      // Hands out just up to the cap; the read after that gets the 413. With headLen_ 100,
      // bodyCap_ 1000, consumed_ 900 and n 500, bodyNow is 1300, so n becomes 200 and consumed_
      // ends at 1100.
      n = headLen_ + bodyCap_ - consumed_;
    }
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (dead_) return -1;
    // The status of the answer, from its status line (after any interim
    // "100 Continue").
    if (expectStatus_ && size >= 12 && std::memcmp(ptr, "HTTP/1.", 7) == 0) {
      // In "HTTP/1.1 200" the three digits start at offset 9, hence the 12 bytes asked for above.
      status_ = std::atoi(std::string(ptr + 9, 3).c_str());
      if (status_ != 100) expectStatus_ = false;
    }
    size_t off = 0;
    while (off < size) {
      if (!WaitFor(sock_, POLLOUT, writeTimeout_)) return -1;
      const ssize_t n = ::send(sock_, ptr + off, size - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) IPAndPort(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) IPAndPort(a, ip, port);
  }
  socket_t socket() const override { return sock_; }

  bool dead() const { return dead_; }
  int status() const { return status_; }
  // Bytes received and not read: the start of the next request.
  std::string TakeUnread() { return buf_.substr(pos_); }

 private:
  socket_t sock_;
  std::string buf_;
  size_t pos_ = 0;
  size_t headLen_;
  // Counts bytes handed to the library from the head's first byte on; unlike pos_ it does not
  // restart with a refill.
  size_t consumed_ = 0;
  size_t bodyCap_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  bool dead_ = false;
  bool expectStatus_ = true;
  int status_ = 0;
};

// How reading a head ended: complete; no byte before the deadline; closed, failed or stopped;
// begun but not finished in time; beyond a limit.
enum class Head { kWhole, kNone, kClosed, kSlow, kLarge };

// Reads until buf holds a whole head (request line, headers, empty line);
// len is then its length. The first byte must come before idleEnd, the
// whole head within headTime of it and within the limits.
Head ReadHead(socket_t sock, std::string& buf, size_t& len, Clock::time_point idleEnd,
              const HTTPLimits& limits, const std::function<bool()>& stop) {
  // Bytes left over from the previous request mean that this head has already begun, so its own
  // time limit applies at once.
  Clock::time_point end = buf.empty() ? idleEnd : Clock::now() + limits.headTime;
  size_t scanned = 0, lineStart = 0, lines = 0;
  while (true) {
    // Whole lines so far.
    for (size_t nl = buf.find('\n', scanned); nl != std::string::npos;
         nl = buf.find('\n', scanned)) {
      const size_t lineLen = nl + 1 - lineStart;
      scanned = lineStart = nl + 1;
      ++lines;
      // The empty line is "\n" (length 1) or "\r\n" (length 2). A line like "a\n" has length 2 as
      // well, hence the look at the byte before.
      if (lineLen <= 2 && (lineLen == 1 || buf[nl - 1] == '\r')) {
        len = nl + 1;
        return len > limits.headBytes ? Head::kLarge : Head::kWhole;
      }
      // With headLines 100, the empty line may be the 100th at the latest.
      if (lines >= limits.headLines) return Head::kLarge;
    }
    // No newline is left in what was searched, so the next round looks at new bytes only;
    // lineStart still marks the unfinished line.
    scanned = buf.size();
    if (buf.size() > limits.headBytes) return Head::kLarge;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return buf.empty() ? Head::kNone : Head::kSlow;
    if (stop()) return Head::kClosed;
    // Waits one slice at most, so that stop() is asked again about every 100 ms even when the
    // client sends nothing.
    if (!WaitFor(sock, POLLIN, std::min(left, kSlice))) continue;
    char tmp[4096];
    const ssize_t n = ::recv(sock, tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Head::kClosed;
    if (buf.empty()) end = Clock::now() + limits.headTime;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace

HTTPServer::HTTPServer(HTTPLimits limits) : limits_(limits) {
  const size_t threads = limits_.pendingHeads + 16;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

bool HTTPServer::listen_after_bind() {
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, 128);
  return httplib::Server::listen_after_bind();
}

// The library's stop() resets svr_sock_, which makes it the stop flag for the connection threads.
bool HTTPServer::Stopped() const { return svr_sock_ == INVALID_SOCKET; }

std::list<HTTPServer::Pending>::iterator HTTPServer::Enter(socket_t sock, bool* evicted) {
  // Held through the shutdown: a connection must pass Leave, which takes this lock, before it
  // closes its socket, so the descriptor in an entry still belongs to that connection.
  std::lock_guard<std::mutex> lock(pendingMu_);
  while (!pending_.empty() && pending_.size() >= limits_.pendingHeads) {
    // The oldest waits longest for its head: it goes (its own thread
    // closes it once its wait ends).
    Pending& oldest = pending_.front();
    *oldest.evicted = true;
    ::shutdown(oldest.sock, SHUT_RDWR);
    pending_.pop_front();
  }
  return pending_.insert(pending_.end(), Pending{sock, evicted});
}

void HTTPServer::Leave(std::list<Pending>::iterator it, const bool* evicted) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  // Enter has already removed an evicted entry, so its iterator must not be used again.
  if (!*evicted) pending_.erase(it);
}

bool HTTPServer::process_and_close_socket(socket_t sock) {
  // Accepted sockets are not inherited by the processes commands start.
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  // Entries point to this flag only between Enter and Leave, so nothing writes to it after this
  // call has returned.
  bool evicted = false;
  bool ok = true;
  std::string buf;
  const std::function<bool()> stop = [this, &evicted] {
    if (Stopped()) return true;
    std::lock_guard<std::mutex> lock(pendingMu_);
    return evicted;
  };
  // The cap saturates at SIZE_MAX instead of wrapping round to a small number when the payload
  // limit is huge.
  const size_t payload = payload_max_length_;
  const size_t bodyCap =
      payload > SIZE_MAX - limits_.framingBytes ? SIZE_MAX : payload + limits_.framingBytes;
  for (size_t count = 0;; ++count) {
    const Clock::time_point idleEnd =
        Clock::now() +
        (count == 0 ? limits_.headTime : std::chrono::seconds(keep_alive_timeout_sec_));
    size_t len = 0;
    auto entry = Enter(sock, &evicted);
    const Head h = ReadHead(sock, buf, len, idleEnd, limits_, stop);
    Leave(entry, &evicted);
    if (h != Head::kWhole) {
      if (h == Head::kLarge) {
        AnswerAndClose(sock, 431, "Request Header Fields Too Large",
                       "request head longer than " + std::to_string(limits_.headLines) +
                           " lines or " + std::to_string(limits_.headBytes) + " bytes");
      } else if (h == Head::kSlow || (h == Head::kNone && count == 0)) {
        AnswerAndClose(sock, 408, "Request Timeout", "request head not received in time");
      }
      // Running idle after at least one served request is the normal end of a kept-alive
      // connection; it gets no answer and counts as success.
      ok = h == Head::kNone && count > 0;
      break;
    }
    // buf is moved away here and filled again from TakeUnread before the next round.
    BoundedStream strm(sock, std::move(buf), len, bodyCap,
                       TimeoutOf(read_timeout_sec_, read_timeout_usec_),
                       TimeoutOf(write_timeout_sec_, write_timeout_usec_));
    const bool last = count + 1 >= keep_alive_max_count_ || Stopped();
    bool closed = false;
    ok = process_request(strm, last, closed, nullptr);
    // After an error part of the body may be unread, and it would be taken for the head of the
    // next request.
    if (!ok || closed || last || strm.dead() || strm.status() >= 400 || Stopped()) break;
    buf = strm.TakeUnread();
  }
  // The client may still be sending (a body beyond the cap): what it sent
  // is taken for a moment, so that closing does not reset the connection
  // before it has read the answer.
  ::shutdown(sock, SHUT_WR);
  const Clock::time_point lingerEnd = Clock::now() + std::chrono::milliseconds(500);
  char sink[16 * 1024];
  // Ends at whichever comes first: 500 ms, 4 MiB taken, or the client closing its side.
  for (size_t taken = 0; taken < (size_t{4} << 20);) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(lingerEnd - Clock::now());
    if (left.count() <= 0 || !WaitFor(sock, POLLIN, left)) break;
    const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
  }
  ::close(sock);
  return ok;
}

}  // namespace tovra::base
