/*
 * Serves one Calculator over HTTP to a master that proves knowledge of a shared token. The master
 * first calls Hello, which hands out this process's nonce; later calls carry a sequence number and
 * a MAC over nonce, number, operation and body. Each such handler goes through Authenticate, does
 * its work and signs the reply with Prove under the same number. The constructor registers the
 * handlers, Bind takes the port and Serve then blocks until Stop or an Exit call.
 * BeginWorkerProcess ties the process's life to its standard input.
 */
#include "sr/service.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/httpserver.h"
#include "base/log.h"
#include "base/text.h"

namespace tovra::sr {
namespace {

constexpr const char* kBinary = "application/octet-stream";
constexpr const char* kText = "text/plain; charset=utf-8";

// Sends *body as the reply without copying it; done (if given) runs once
// the reply has been written.
void SendBody(httplib::Response& res, const std::shared_ptr<std::string>& body,
              std::function<void()> done = nullptr) {
  const size_t n = body->size();
  res.set_content_provider(
      n, kBinary,
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        // The lambda's own reference to body keeps these bytes alive after the handler has
        // returned.
        sink.write(body->data() + offset, length);
        return true;
      },
      [done = std::move(done)](bool) {
        // The flag saying whether the write succeeded is ignored, so done also runs after a broken
        // connection.
        if (done) done();
      });
}
void SendBody(httplib::Response& res, std::string body, std::function<void()> done = nullptr) {
  SendBody(res, std::make_shared<std::string>(std::move(body)), std::move(done));
}

// Gives the same status and text for every cause, so the caller can't tell which check failed. The
// connection is closed because the pre-routing handler refuses before the body is read, and the
// unread bytes would otherwise be taken for the next request.
void Refuse(httplib::Response& res) {
  res.status = 401;
  res.set_header("Connection", "close");
  res.set_content("tovra worker: access refused", kText);
}

}  // namespace

// State shared by the handlers, which run on the server's threads. Each mutex guards its own part,
// and no handler holds two at once; keep it so, or fix a lock order.
struct Service::Impl {
  // Not owned: the Calculator must outlive the service.
  Calculator* calc;
  ServeOptions opts;
  base::HTTPServer svr;  // bounds what unauthenticated clients may send
  std::mutex calcMu;     // one Init or Calculate at a time
  // The buffer of the last reply, kept for the next one (replies of many
  // megabytes would otherwise take fresh pages from the system each time).
  std::mutex spareMu;
  std::string spare;
  int port = 0;
  // Set before the server is stopped, so that Serve can tell a requested stop from a failure.
  std::atomic<bool> stopped{false};
  std::string nonce;  // this worker's nonce, fresh for each process
  // The sequence numbers accepted: a call must be numbered above all but
  // the last kWindow numbers and not be one already seen (calls may
  // overtake one another).
  static constexpr uint64_t kWindow = 4096;
  std::mutex seqMu;
  uint64_t maxSeq = 0;
  std::set<uint64_t> seen;

  // The sequence number of an authentic call that was not seen before, or
  // nothing (the reply is then a refusal).
  std::optional<uint64_t> Authenticate(const httplib::Request& req, std::string_view service,
                                       httplib::Response& res) {
    const std::string h = req.get_header_value(kAuthHeader);
    const size_t blank = h.find(' ');
    uint64_t seq = 0;
    // The header reads "<number> <mac>". A missing blank, an empty number, trailing characters or
    // an overflow all leave seq at 0, which is never a valid number.
    if (blank != std::string::npos) {
      auto [p, ec] = std::from_chars(h.data(), h.data() + blank, seq);
      if (ec != std::errc() || p != h.data() + blank) seq = 0;
    }
    // The MAC is checked before the window below is touched, so a call with a wrong one can't
    // advance maxSeq or use up a number.
    if (seq == 0 || !TokenEquals(std::string_view(h).substr(blank + 1),
                                 RequestMac(opts.token, nonce, seq, service, req.body))) {
      Refuse(res);
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(seqMu);
    // With maxSeq = 5000, number 904 is refused (904 + 4096 = 5000) and 905 is still accepted,
    // once.
    if (seq + kWindow <= maxSeq || !seen.insert(seq).second) {  // a replay, or too old
      Refuse(res);
      return std::nullopt;
    }
    // Raising maxSeq moves the window; the loop after it drops numbers the test above would now
    // refuse anyway, so seen holds at most kWindow entries.
    maxSeq = std::max(maxSeq, seq);
    while (!seen.empty() && *seen.begin() + kWindow <= maxSeq) seen.erase(seen.begin());
    return seq;
  }
  // Must be given exactly the bytes that are sent, with the number of the call being answered.
  void Prove(httplib::Response& res, uint64_t seq, std::string_view body) const {
    res.set_header(kProofHeader, ReplyMac(opts.token, nonce, seq, body));
  }
};

Service::Service(Calculator& calc, ServeOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.calc = &calc;
  s.opts = std::move(opts);
  // A nonce for the proofs; without randomness the worker cannot serve, and
  // an empty nonce makes every Hello fail, which the master reports.
  if (Result<std::string> n = NewToken(); n.ok()) s.nonce = *n;
  httplib::Server& svr = s.svr;
  svr.set_payload_max_length(s.opts.maxRequestBytes);
  svr.set_read_timeout(60, 0);
  svr.set_write_timeout(600, 0);
  // Rebinding after a restart is fine; sharing the port with another
  // listener is not.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // Calls other than Hello without an authentication header are refused
  // before their body is read; the MAC over the body is checked by each
  // operation (Authenticate).
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Hello is exempt because the master learns the nonce its MACs need only from Hello's reply.
    if (req.path == "/" + std::string(kServiceHello) || req.has_header(kAuthHeader)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Keeps the texts that Refuse and the handlers have already set.
    if (!res.body.empty()) return;
    if (res.status == 404) {
      res.set_content("tovra worker: unknown operation " + base::Quote(req.method + " " + req.path),
                      kText);
    } else if (res.status == 413) {
      res.set_content("tovra worker: request body larger than " +
                          std::to_string(impl_->opts.maxRequestBytes) + " bytes",
                      kText);
    } else {
      res.set_content("tovra worker: bad request (HTTP status " + std::to_string(res.status) + ")",
                      kText);
    }
  });
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        // A failure inside an operation travels in the reply body, as a failed Calculate does, and
        // not as an HTTP status.
        res.status = 200;
        res.set_content(ErrorReply("tovra worker: " + what), kBinary);
      });

  svr.Post("/" + std::string(kServiceCalculate),
           [this](const httplib::Request& req, httplib::Response& res) {
             const std::optional<uint64_t> seq = impl_->Authenticate(req, kServiceCalculate, res);
             if (!seq) return;
             Result<IOData> in = DecodeIOData(req.body);
             if (!in.ok()) {
               res.status = 400;
               res.set_content("tovra worker: " + in.error().message(), kText);
               return;
             }
             IOData out;
             Status st;
             {
               // Only the calculation is serialized; decoding and encoding of simultaneous calls
               // may overlap.
               std::lock_guard<std::mutex> lock(impl_->calcMu);
               st = impl_->calc->Calculate(*in, out);
             }
             auto body = std::make_shared<std::string>();
             {
               std::lock_guard<std::mutex> lock(impl_->spareMu);
               // Takes the spare and leaves an empty string, so a second call at the same moment
               // simply allocates its own buffer.
               body->swap(impl_->spare);
             }
             body->clear();
             if (st.ok()) {
               AppendOkReply(out, *body);
             } else {
               *body = ErrorReply(st.error().message());
             }
             impl_->Prove(res, *seq, *body);
             SendBody(res, body, [this, body] {
               std::lock_guard<std::mutex> lock(impl_->spareMu);
               // Runs after the reply is written, when the bytes are no longer needed. Of several
               // overlapping replies, the largest buffer is the one kept.
               if (body->capacity() > impl_->spare.capacity()) body->swap(impl_->spare);
             });
           });
  svr.Post("/" + std::string(kServiceInit),
           [this](const httplib::Request& req, httplib::Response& res) {
             const std::optional<uint64_t> seq = impl_->Authenticate(req, kServiceInit, res);
             if (!seq) return;
             Status st;
             {
               std::lock_guard<std::mutex> lock(impl_->calcMu);
               st = impl_->calc->Init();
             }
             const std::string body = st.ok() ? OkReply("") : ErrorReply(st.error().message());
             impl_->Prove(res, *seq, body);
             res.set_content(body, kBinary);
           });
  svr.Post("/" + std::string(kServiceHello), [this](const httplib::Request& req,
                                                    httplib::Response& res) {
    // The body is the master's own nonce; it enters the proof together with the worker's nonce,
    // the node and the options digest, which ties the proof to this one exchange.
    if (!ValidToken(req.body)) {
      res.status = 400;
      res.set_content("tovra worker: Hello takes a nonce", kText);
      return;
    }
    const std::string digest = OptionsDigest(impl_->opts.optionLines);
    res.set_content(
        OkReply(impl_->nonce + " " + digest + " " +
                HelloProof(impl_->opts.token, impl_->opts.node, req.body, impl_->nonce, digest)),
        kBinary);
  });
  svr.Post("/" + std::string(kServiceOptions),
           [this](const httplib::Request& req, httplib::Response& res) {
             const std::optional<uint64_t> seq = impl_->Authenticate(req, kServiceOptions, res);
             if (!seq) return;
             std::string lines;
             for (const std::string& l : impl_->opts.optionLines) lines += l + "\n";
             const std::string body = OkReply(lines);
             impl_->Prove(res, *seq, body);
             res.set_content(body, kBinary);
           });
  // Exit does not wait for a call in progress. Its hook runs once the reply
  // has been written (when the response is released).
  svr.Post("/" + std::string(kServiceExit),
           [this](const httplib::Request& req, httplib::Response& res) {
             const std::optional<uint64_t> seq = impl_->Authenticate(req, kServiceExit, res);
             if (!seq) return;
             base::Log("tovra worker: the master called Exit; exiting");
             res.set_header("Connection", "close");
             const std::string body = OkReply("");
             impl_->Prove(res, *seq, body);
             SendBody(res, body, [this] {
               // With onExit set, stopping is left entirely to that hook. Stopping earlier, in the
               // handler itself, could cut off the reply.
               if (impl_->opts.onExit) {
                 impl_->opts.onExit();
               } else {
                 impl_->stopped = true;
                 impl_->svr.stop();
               }
             });
           });
}

// Serve must have returned before this runs, since it uses the server that is destroyed here.
Service::~Service() { Stop(); }

// Must succeed before Serve is called. With port 0 the system picks a free port, which Port then
// returns.
Status Service::Bind() {
  Impl& s = *impl_;
  if (s.nonce.empty()) return Error("tovra worker: no randomness for a nonce");
  // Cleared so that a failure that sets no errno is reported as "cannot bind" and not with a stale
  // error.
  errno = 0;
  if (s.opts.port == 0) {
    s.port = s.svr.bind_to_any_port(s.opts.host);
    if (s.port > 0) return base::Ok();
  } else if (s.svr.bind_to_port(s.opts.host, s.opts.port)) {
    s.port = s.opts.port;
    return base::Ok();
  }
  // Saved first, because building the message may change errno.
  const int err = errno;
  return Error("tovra worker: listening on " + s.opts.host + ":" + std::to_string(s.opts.port) +
               ": " + (err != 0 ? std::strerror(err) : "cannot bind"));
}

int Service::Port() const { return impl_->port; }

Status Service::Serve() {
  const bool ok = impl_->svr.listen_after_bind();
  if (ok || impl_->stopped) return base::Ok();
  return Error("tovra worker: serving on " + impl_->opts.host + ":" + std::to_string(impl_->port) +
               " failed");
}

void Service::Stop() {
  impl_->stopped = true;
  impl_->svr.stop();
}

// Blocks until the service stops. The start is logged only once the port is bound.
Status WorkerListen(Calculator& calc, ServeOptions opts) {
  Service s(calc, std::move(opts));
  TOVRA_RETURN_IF_ERROR(s.Bind());
  base::Log("Started slave");
  return s.Serve();
}

// The handshake is read before the thread starts, as both use standard input; afterwards nothing
// else may read from it, since the thread discards what arrives.
Result<Handshake> BeginWorkerProcess() {
  TOVRA_ASSIGN_OR_RETURN(Handshake h, ReadHandshake(STDIN_FILENO));
  std::thread([] {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      // Data and interrupted reads continue the loop; end of input or another error ends it.
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    base::Log("tovra worker: standard input closed; the master is gone, exiting");
    base::FlushLog();
    // Skips destructors and exit handlers, which could collide with a calculation still running on
    // other threads; hence the explicit log flush before it.
    std::_Exit(0);
  }).detach();
  return h;
}

// Binds to the node only when it is a literal IPv4 or IPv6 address. A host name, or an empty node,
// gives all IPv4 interfaces.
std::string ListenHost(const Handshake& h) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (!h.node.empty() && (inet_pton(AF_INET, h.node.c_str(), buf) == 1 ||
                          inet_pton(AF_INET6, h.node.c_str(), buf) == 1)) {
    return h.node;
  }
  return "0.0.0.0";
}

}  // namespace tovra::sr
