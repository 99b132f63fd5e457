/*
 * Makes and checks the strings that a master and its workers exchange. A key from NewToken reaches
 * the worker through HandshakeLine and ReadHandshake; HelloProof, RequestMac and ReplyMac then
 * turn that key and the exchanged nonces into proofs, and the reply functions frame results and
 * errors behind one status byte. The functions keep no state between calls: callers hold the
 * nonces and count the sequence numbers. Both sides must pass identical arguments to get the same
 * MAC, so any change to a text hashed here has to reach master and workers together.
 */
#include "sr/protocol.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/random.h"
#include "base/text.h"

namespace tovra::sr {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShellSafe(unsigned char c) { return IsAlnum(c) || std::strchr("_@%+=:,./-", c) != nullptr; }

// Two digits for each byte, high half first: 0xa3 gives "a3".
std::string Hex(const unsigned char* b, size_t n) {
  static const char* const kHex = "0123456789abcdef";
  std::string t;
  t.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    t.push_back(kHex[b[i] >> 4]);
    t.push_back(kHex[b[i] & 15]);
  }
  return t;
}

}  // namespace

Result<std::string> NewToken() {
  // 16 bytes become 32 digits, the shortest length that ValidToken accepts.
  unsigned char buf[16];
  if (Status st = base::RandomBytes(buf, sizeof buf); !st.ok()) {
    return st.error().Wrap("tovra: making an access token");
  }
  return Hex(buf, sizeof buf);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string HmacHex(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n);
  return Hex(md, n);
}

std::string HelloProof(std::string_view key, std::string_view node, std::string_view masterNonce,
                       std::string_view workerNonce, std::string_view digest) {
  // The first line differs between hello, request and reply, so a MAC made for one kind of message
  // does not pass as another. The line feed after each part keeps the boundaries: "ab","c" and
  // "a","bc" give different texts.
  std::string m = "tovra worker hello\n";
  for (std::string_view part : {node, masterNonce, workerNonce, digest}) {
    m += part;
    m += '\n';
  }
  return HmacHex(key, m);
}

std::string RequestMac(std::string_view key, std::string_view workerNonce, uint64_t seq,
                       std::string_view service, std::string_view body) {
  std::string m = "tovra request\n";
  m += workerNonce;
  m += '\n' + std::to_string(seq) + '\n';
  m += service;
  // The body enters as its digest, so the signed text stays short even for a large body and ends
  // in a field of fixed length.
  m += '\n' + Sha256Hex(body);
  return HmacHex(key, m);
}

std::string ReplyMac(std::string_view key, std::string_view workerNonce, uint64_t seq,
                     std::string_view body) {
  std::string m = "tovra reply\n";
  m += workerNonce;
  // Uses the nonce and number of the request, which ties the reply to that one call. The service
  // is not repeated, since the number already identifies the call.
  m += '\n' + std::to_string(seq) + '\n' + Sha256Hex(body);
  return HmacHex(key, m);
}

std::string OptionsDigest(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) {
    all += l;
    all += '\n';
  }
  return Sha256Hex(all);
}

bool ValidToken(std::string_view t) {
  if (t.size() < 32 || t.size() > 128) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;  // the length is no secret
  // Collects the differing bits of all positions instead of returning at the first one. volatile
  // keeps the compiler from turning the loop into one that stops early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

std::string HandshakeLine(std::string_view token, std::string_view node) {
  std::string s(token);
  if (!node.empty()) {
    s += ' ';
    s += node;
  }
  s += '\n';
  return s;
}

Result<Handshake> ReadHandshake(int fd) {
  // Leaves room for the longest valid line: 128 digits, a blank and a 253-character node name make
  // 382 bytes.
  constexpr size_t kMax = 512;
  std::string line;
  for (;;) {
    char c;
    // One byte at a time, so that nothing after the line feed is consumed; the rest of the stream
    // stays in the descriptor for later readers.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("tovra worker: reading the access token from standard input: ") +
                   std::strerror(errno));
    }
    // End of input ends the line as well, so a token without a line feed is accepted, while
    // closing at once leaves an empty line and the error below.
    if (n == 0 || c == '\n') break;
    if (line.size() >= kMax) {
      return Error(
          "tovra worker: the first line of standard input is too long for an access token");
    }
    line.push_back(c);
  }
  if (line.empty()) {
    return Error(
        "tovra worker: no access token on standard input (the master that starts a worker "
        "writes it there)");
  }
  Handshake h;
  const size_t blank = line.find(' ');
  h.token = line.substr(0, blank);
  // Without a blank the node stays empty and is not checked. With one, everything after it must be
  // a valid node name, so "token " with nothing behind the blank is refused.
  if (blank != std::string::npos) h.node = line.substr(blank + 1);
  if (!ValidToken(h.token)) {
    return Error(
        "tovra worker: the first line of standard input does not start with an access token");
  }
  if (blank != std::string::npos) TOVRA_RETURN_IF_ERROR(ValidateNodeName(h.node));
  return h;
}

std::string OkReply(std::string_view record) {
  // Built by count, because a "\0" literal would be taken as an empty C string.
  std::string s(1, '\0');
  s += record;
  return s;
}

std::string OkReply(const IOData& record) {
  std::string out;
  AppendOkReply(record, out);
  return out;
}

void AppendOkReply(const IOData& record, std::string& out) {
  // Appends without clearing out, so the record is encoded directly behind the status byte and
  // needs no second buffer.
  out.push_back('\0');
  AppendIOData(record, out);
}

std::string ErrorReply(std::string_view message) {
  std::string s(1, '\1');
  s += message;
  return s;
}

Result<std::string_view> ParseReply(std::string_view body) {
  // The cast matters where char is signed: byte 0x80 would otherwise be negative and pass the
  // test.
  if (body.empty() || static_cast<unsigned char>(body[0]) > 1) {
    return Error("malformed reply from the worker");
  }
  if (body[0] == '\1') return Error(std::string(body.substr(1)));
  // A view into body, not a copy; the caller must keep body alive while using it.
  return body.substr(1);
}

Result<int> ParsePort(std::string_view text) {
  int port = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  // p != end refuses trailing text such as "6060x", and from_chars reports a number too large for
  // int through ec.
  if (text.empty() || ec != std::errc() || p != end || text[0] == '+' || port < 1 || port > 65535) {
    return Error("tovra: rpcport " + base::Quote(text) + " is not a port number from 1 to 65535");
  }
  return port;
}

Status ValidateNodeName(std::string_view node) {
  // A leading '-' would be read by ssh as an option. The size test comes first, so node[0] is not
  // read on an empty name.
  bool ok = !node.empty() && node.size() <= 253 && node[0] != '-';
  for (unsigned char c : node) ok = ok && (IsAlnum(c) || c == '.' || c == '-' || c == '_');
  if (ok) return base::Ok();
  return Error("tovra: node name " + base::Quote(node) +
               " is not a host name (letters, digits, '.', '-' and '_', not starting with '-')");
}

std::string ShellQuote(std::string_view word) {
  bool safe = !word.empty();
  for (unsigned char c : word) safe = safe && ShellSafe(c);
  if (safe) return std::string(word);
  std::string s = "'";
  for (char c : word) {
    if (c == '\'') {
      // Single quotes cannot hold a single quote, so the quoting is closed, an escaped quote added
      // and the quoting reopened: it's becomes 'it'\''s'.
      s += "'\\''";
    } else {
      s.push_back(c);
    }
  }
  s += "'";
  return s;
}

std::string WorkerCommandLine(std::string_view exe, std::string_view config, std::string_view port,
                              const std::vector<std::string>& flags) {
  std::string cfg(config);
  if (!cfg.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(cfg, ec);
    // If the path cannot be made absolute, it is passed on as given.
    if (!ec) cfg = abs.string();
  }
  std::string line = ShellQuote(exe) + "  worker " + ShellQuote("--config=" + cfg) + " " +
                     ShellQuote("--rpcport=" + std::string(port));
  for (const std::string& f : flags) line += " " + ShellQuote(f);
  return line;
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
  // treated as too long.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    return Error(std::string("tovra: locating the program's own executable: ") +
                 (n < 0 ? std::strerror(errno) : "path too long"));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace tovra::sr
