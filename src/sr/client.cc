/*
 * Makes authenticated HTTP calls to one worker. The public operations all go through Call, which
 * opens a fresh connection, signs the request and checks the reply before parsing it. Hello has to
 * come first: it makes the worker prove its key and stores the nonce without which Call refuses
 * the other operations. Replies share one buffer, so the view Call returns lasts only until the
 * next call, and one client serves one call at a time.
 */
#include "sr/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include "base/text.h"
#include "sr/protocol.h"

namespace tovra::sr {
namespace {

std::string Cause(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::ConnectionTimeout:
      return "timed out connecting";
    case httplib::Error::Read:
      return "connection lost while waiting for the reply";
    case httplib::Error::Write:
      return "connection lost while sending the request";
    // The content receiver in Call returns false when a reply passes the limit, and httplib
    // reports that as Canceled.
    case httplib::Error::Canceled:
      return "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    default:
      return "HTTP client error " + httplib::to_string(e);
  }
}

// A worker's refusal as a message shows it: plain text as it stands, anything
// else quoted and cut short.
std::string Shown(const std::string& s) {
  // Plain text of 300 characters is shown whole. The same length with a line feed in it is quoted,
  // cut to 200 characters and followed by dots.
  bool plain = s.size() <= 400;
  for (unsigned char c : s) plain = plain && c >= 0x20 && c < 0x7f;
  return plain ? s : base::Quote(s.substr(0, 200)) + (s.size() > 200 ? "..." : "");
}

}  // namespace

WorkerClient::WorkerClient(std::string host, int port, std::string key, std::string node)
    : host_(std::move(host)), port_(port), key_(std::move(key)), node_(std::move(node)) {}

Result<std::string> WorkerClient::Hello() {
  // The old nonce goes first, so after a failed Hello the client can make no other call.
  nonce_.clear();
  // A fresh nonce for each Hello ties the proof to this exchange; an answer recorded earlier would
  // not match.
  TOVRA_ASSIGN_OR_RETURN(std::string mine, NewToken());
  auto notProved = [&](const std::string& why) {
    return Error("tovra sr: node " + node_ + ": what answers on " + host_ + ":" +
                 std::to_string(port_) +
                 " is not the worker started for this build: it did not prove that it holds the "
                 "node's key (" +
                 why + "); the node is not used");
  };
  Result<std::string_view> rec = Call(kServiceHello, mine, std::chrono::seconds(60));
  if (!rec.ok()) {
    // A lost connection says nothing about the key and is reported as it is; any other failure
    // counts as a missing proof.
    if (lost_) return rec.error();
    return notProved(rec.error().message());
  }
  const std::string text(*rec);
  // The answer reads nonce, digest, proof, separated by single spaces. If either space is missing,
  // b is npos and the answer is refused.
  const size_t a = text.find(' ');
  const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
  if (b != std::string::npos) {
    const std::string theirs = text.substr(0, a), digest = text.substr(a + 1, b - a - 1);
    // The proof covers both nonces, the node name and the digest, so the digest can be relied on
    // only after this comparison. The nonce is stored no earlier, as it opens the way for the
    // other calls.
    if (ValidToken(theirs) &&
        TokenEquals(text.substr(b + 1), HelloProof(key_, node_, mine, theirs, digest))) {
      nonce_ = theirs;
      return digest;
    }
  }
  return notProved("its answer to Hello holds no valid proof");
}

Result<std::vector<std::string>> WorkerClient::Options() {
  TOVRA_ASSIGN_OR_RETURN(std::string_view rec, Call(kServiceOptions, "", std::chrono::seconds(60)));
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < rec.size()) {
    size_t nl = rec.find('\n', at);
    // The last line needs no line feed: "a=1\nb=2" gives two lines, and so does the same text with
    // a line feed at its end.
    if (nl == std::string_view::npos) nl = rec.size();
    lines.emplace_back(rec.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

Result<std::string_view> WorkerClient::Call(std::string_view service, std::string body,
                                            std::chrono::seconds timeout) {
  const std::string where =
      "calling " + std::string(service) + " on " + host_ + ":" + std::to_string(port_);
  // Cleared before any early return, so that LastCallLost speaks of this call and not of the one
  // before.
  lost_ = false;
  const bool hello = service == kServiceHello;
  if (!hello && nonce_.empty()) {
    return base::InternalError(where + ": the worker has not proved itself");
  }
  httplib::Client cli(host_, port_);
  cli.set_keep_alive(false);  // one connection per call
  cli.set_connection_timeout(10, 0);
  cli.set_write_timeout(600, 0);
  cli.set_read_timeout(timeout);
  // A worker machine that vanishes is noticed within minutes, not after
  // the reply timeout.
  cli.set_socket_options([](int sock) {
    // The first probe goes out after 60 s of silence, then one every 20 s; six without an answer
    // end the connection, after about 60 + 6 × 20 = 180 s.
    int yes = 1, idle = 60, interval = 20, count = 6;
    ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  });

  httplib::Request req;
  req.method = "POST";
  req.path = "/" + std::string(service);
  uint64_t seq = 0;
  if (!hello) {
    // Counted up for each signed call, starting at 1, so that two calls with equal bodies still
    // carry different codes.
    seq = ++seq_;
    req.set_header(kAuthHeader,
                   std::to_string(seq) + " " + RequestMac(key_, nonce_, seq, service, body));
  }
  req.set_header("Content-Type", "application/octet-stream");
  // Moved only now, because the code in the header was computed over the body.
  req.body = std::move(body);
  std::string& reply = reply_;
  reply.clear();
  req.content_receiver = [&reply](const char* data, size_t n, uint64_t, uint64_t total) {
    if (reply.empty() && total <= kMaxReplyBytes) reply.reserve(total);
    // Checked before appending, so the buffer never grows past the limit whatever length the reply
    // announced.
    if (reply.size() + n > kMaxReplyBytes) return false;
    reply.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!cli.send(req, res, err)) {
    // Canceled means that the size limit ended the call, not that the worker was lost; callers use
    // the difference to decide on a retry.
    lost_ = err != httplib::Error::Canceled;
    return Error(where + ": " + Cause(err));
  }
  if (res.status != 200) {
    return Error(where + ": refused with HTTP status " + std::to_string(res.status) + ": " +
                 Shown(reply));
  }
  // The reply's code covers the nonce and this call's number, so a reply to another call does not
  // pass. Hello has no nonce yet and carries its proof in the reply itself.
  if (!hello &&
      !TokenEquals(res.get_header_value(kProofHeader), ReplyMac(key_, nonce_, seq, reply))) {
    return Error(where + ": the reply does not carry node " + node_ + "'s proof");
  }
  Result<std::string_view> rec = ParseReply(reply);
  if (!rec.ok()) {
    // A first byte of 1 marks an error reported by the worker, passed on unchanged; a malformed
    // reply is wrapped with the place of the call instead.
    if (!reply.empty() && reply[0] == '\1') return rec.error();  // the worker's own error
    return rec.error().Wrap(where);
  }
  return *rec;
}

Status WorkerClient::Init() {
  Result<std::string_view> r = Call(kServiceInit, "", kCalculateTimeout);
  if (!r.ok()) return r.error();
  return base::Ok();
}

Result<IOData> WorkerClient::Calculate(const IOData& in) {
  TOVRA_ASSIGN_OR_RETURN(std::string_view rec,
                         Call(kServiceCalculate, EncodeIOData(in), kCalculateTimeout));
  // rec points into the reply buffer, so it is decoded here, before another call can overwrite it.
  Result<IOData> out = DecodeIOData(rec);
  if (!out.ok()) {
    return out.error().Wrap("calling " + std::string(kServiceCalculate) + " on " + host_ + ":" +
                            std::to_string(port_));
  }
  return out;
}

Status WorkerClient::Exit() {
  Result<std::string_view> r = Call(kServiceExit, "", std::chrono::seconds(10));
  if (!r.ok()) return r.error();
  return base::Ok();
}

}  // namespace tovra::sr
