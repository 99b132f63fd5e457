/*
 * Runs an HTTPServer on a loopback port and talks to it mostly over raw sockets, so that the tests
 * can send heads and bodies that a proper client would not. Start binds, then serves on a second
 * thread, and TearDown stops and joins it. Request sends a text and reads until the server closes,
 * so each such exchange also shows that the connection ends. The tests cover the head limits,
 * eviction of stalled connections, the body cap and several requests on one connection.
 */
#include "base/httpserver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovra::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A raw connection to the server on the loopback interface.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};  // no read waits longer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends as much as the server takes; false once it stopped taking.
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      // A server that has refused the request may close while it is still being sent, so callers
      // may ignore this result.
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything the server sends until it closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void Start(HTTPLimits limits) {
    svr_ = std::make_unique<HTTPServer>(limits);
    // With the default 64 KiB for framing, the stream's cap on a body is 1024 + 65536 = 66560
    // bytes.
    svr_->set_payload_max_length(1024);
    svr_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("owner served", "text/plain");
    });
    svr_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // Counts handler runs, which lets a test tell a body refused by the server from one that
      // reached the handler.
      ++bodies_;
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // The system picks a free port, so a fixed one cannot clash with another process.
    port_ = svr_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind returns only when the server stops, so it needs its own thread.
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // Waits at most 200 times 5 ms, about 1 s, for the server to run.
    for (int i = 0; i < 200 && !svr_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void TearDown() override {
    // Must come before the join, since stopping is what lets the serving thread return.
    if (svr_) svr_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Request(const std::string& text) {
    Conn c(port_);
    EXPECT_TRUE(c.ok());
    c.Send(text);
    return c.ReadAll();
  }

  std::unique_ptr<HTTPServer> svr_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> bodies_{0};
};

TEST_F(HTTPServerTest, HeadsAreBoundedInLinesBytesAndTime) {
  HTTPLimits limits;
  limits.headTime = std::chrono::milliseconds(500);
  limits.headLines = 20;
  limits.headBytes = 2048;
  Start(limits);
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  // The first 20 lines hold about 200 bytes, so this request meets the line limit long before the
  // 2048 bytes. The long header below has few lines and meets the byte limit instead.
  for (int i = 0; i < 1000; ++i) many += "X-A" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  } cases[] = {
      {"a plain request", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200"},
      {"many header lines", many + "\r\n", "431"},
      {"one long header", "GET / HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n\r\n", "431"},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n", "408"},
      {"nothing at all", "", "408"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const std::string answer = Request(c.request);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status)) << c.what;
    // 5 s lies above headTime (500 ms) and below Conn's read timeout (10 s), so a connection left
    // open fails here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
}

TEST_F(HTTPServerTest, SlowConnectionsDoNotKeepTheOwnerWaiting) {
  HTTPLimits limits;
  // Longer than the test runs, so stalled heads make room by eviction and not by running out of
  // time.
  limits.headTime = std::chrono::seconds(30);
  limits.pendingHeads = 4;  // 20 threads
  Start(limits);
  // More stalled heads than the server has threads.
  std::vector<std::unique_ptr<Conn>> slow;
  // With 4 pending heads allowed, 36 of these 40 have to be evicted once all have entered.
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client owner("127.0.0.1", port_);
  owner.set_read_timeout(std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto r = owner.Get("/");
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "owner served");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));  // no retried connection
  }
}

TEST_F(HTTPServerTest, BodiesAreCappedHoweverFramed) {
  Start(HTTPLimits{});
  // "100" is the chunk size in hexadecimal, 256 bytes. A total of 1024 gives four chunks and the
  // closing empty one; other totals round up to a multiple of 256.
  auto chunked = [](size_t total) {
    std::string body;
    for (size_t sent = 0; sent < total; sent += 256)
      body += "100\r\n" + std::string(256, 'b') + "\r\n";
    return body + "0\r\n\r\n";
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"a chunked body under the cap", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1024),
       "200", "1024"},
      {"a chunked body over the cap",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(size_t{8} << 20), "413", ""},
      {"a length over the cap",
       post + "Content-Length: 8388608\r\n\r\n" + std::string(size_t{1} << 20, 'b'), "413", ""},
      {"a body up to the end of the connection", post + "\r\n" + std::string(size_t{1} << 20, 'b'),
       "413", ""},
  };
  for (const Case& c : cases) {
    // The count runs on through the cases, so each one compares with its own start.
    const int before = bodies_;
    std::string answer;
    {
      Conn conn(port_);
      ASSERT_TRUE(conn.ok());
      // The answer is read while the request is still being sent: the
      // server answers before it has taken everything.
      std::thread sender([&] { conn.Send(c.request); });
      answer = conn.ReadAll();
      // The sender uses conn, so it must be done before the end of this block closes the socket.
      sender.join();
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status)) << c.what;
    if (!c.body.empty()) {
      EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + c.body)) << c.what;
      EXPECT_EQ(bodies_, before + 1) << c.what;
    } else {
      EXPECT_EQ(bodies_, before) << c.what;  // the handler never ran
    }
  }
}

TEST_F(HTTPServerTest, KeptAliveConnectionsServeRequestsInOrder) {
  Start(HTTPLimits{});
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sent in one go, so later requests can arrive together with the first head and must survive in
  // the server's buffer. The last one asks for the close that ends ReadAll.
  const std::string answer =
      Request(get + get + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t n = 0;
  for (size_t at = answer.find("owner served"); at != std::string::npos;
       at = answer.find("owner served", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace tovra::base
