#pragma once
// The HTTP server of the program's services (the web form and the SR
// worker): an HTTP server that bounds what a client may send before it has
// shown who it is, so that a few slow or greedy connections cannot keep the
// owner's requests waiting or take the process's memory.
//
//   - The request head (request line and headers) is read by the server
//     itself, within a time limit counted from the connection's start (or,
//     on a kept-alive connection, from the head's first byte), and within a
//     number of lines and of bytes. Beyond them the answer is 408 or 431 and
//     the connection is closed.
//   - Connections reading a head are limited in number: when a new one
//     would pass the limit, the oldest is closed. Each request passes the
//     service's own check of its token before its body is read, so a
//     connection that has not shown the token holds at most one head's
//     worth of time and memory, and the owner's requests, which arrive
//     whole at once, are served while others stall.
//   - The body is capped at the payload limit (set_payload_max_length)
//     however it is framed: with a length (413 before it is read), chunked,
//     or up to the connection's end (413 once it passes the cap, plus an
//     allowance for the chunks' framing).
//   - A connection whose answer was an error (status 400 and above) is
//     closed after it.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace tovra::base {

struct HTTPLimits {
  std::chrono::milliseconds headTime{10000};
  size_t headLines = 100;
  size_t headBytes = size_t{64} << 10;
  // Connections reading a head at once.
  size_t pendingHeads = 32;
  // Framing that a chunked body may add to the payload limit.
  size_t framingBytes = size_t{64} << 10;
};

class HTTPServer : public httplib::Server {
 public:
  // The one configuration of both services: the limits, a thread per
  // pending head and 16 more for requests being served, listening sockets
  // that bind their port alone (SO_REUSEADDR, no port sharing) and that
  // commands started by the program do not inherit.
  explicit HTTPServer(HTTPLimits limits = {});

  const HTTPLimits& Limits() const { return limits_; }

  // Serves on the bound socket, after letting it hold more connections
  // not yet accepted than the library's 5, so that a burst of connections
  // does not make the owner's wait for the system to retry.
  bool listen_after_bind();

 private:
  bool process_and_close_socket(socket_t sock) override;

  struct Pending {
    socket_t sock;
    bool* evicted;
  };
  // Enters a connection into the pending heads, closing the oldest when
  // full; Leave takes it out (before its socket is closed).
  std::list<Pending>::iterator Enter(socket_t sock, bool* evicted);
  void Leave(std::list<Pending>::iterator it, const bool* evicted);
  bool Stopped() const;

  HTTPLimits limits_;
  std::mutex pendingMu_;
  std::list<Pending> pending_;
};

}  // namespace tovra::base
