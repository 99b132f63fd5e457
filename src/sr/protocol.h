#pragma once
// What master and worker processes agree on: the remote operations and how
// calls and replies travel over HTTP, the access token of a build and how it
// reaches a worker, the worker command line and the names of cluster nodes.
//
// Each worker process gets a key of its own on its standard input, which
// ssh carries; the key never travels over the network. Before anything
// else the master calls "/Worker.Hello" with a fresh nonce of its own; the
// worker answers with its nonce, the digest of the option values it
// resolved and a proof (HelloProof) that only a holder of the node's key
// can make. A peer that cannot prove it gets nothing more. Every later
// call is an HTTP POST to "/Worker.<Operation>" whose header "X-Tovra-Auth"
// holds a sequence number, never used before on that worker, and the
// request's MAC over the worker's nonce, that number, the operation and the
// body (RequestMac); the worker answers only such calls, and its reply
// carries in "X-Tovra-Proof" the MAC of the reply body under the same
// nonce and number (ReplyMac), so a reply belongs to exactly one request.
// Calculate carries an encoded IOData. The reply body starts with one
// byte: 0 and the encoded reply record, or 1 and the text of the
// operation's error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/sr/iodata.h"

namespace tovra::sr {

// The remote service and its operations.
inline constexpr std::string_view kServiceInit = "Worker.Init";
inline constexpr std::string_view kServiceCalculate = "Worker.Calculate";
inline constexpr std::string_view kServiceExit = "Worker.Exit";
// The proof of a worker, and the option values it resolved.
inline constexpr std::string_view kServiceHello = "Worker.Hello";
inline constexpr std::string_view kServiceOptions = "Worker.Options";

// The headers of a call's authentication and of a reply's proof.
inline constexpr const char* kAuthHeader = "X-Tovra-Auth";
inline constexpr const char* kProofHeader = "X-Tovra-Proof";

// The default remote-call port.
inline constexpr std::string_view kRPCPort = "6060";

// Largest request body a worker reads.
inline constexpr size_t kMaxRequestBytes = 64u << 20;
// Largest reply body a master reads.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 30;

// A fresh access token (a worker's key, or a nonce): 128 random bits from
// the kernel, as 32 hex digits.
Result<std::string> NewToken();
// Whether t has the form of a token (32 to 128 lowercase hex digits).
bool ValidToken(std::string_view t);
// Compares two tokens in time independent of where they differ.
bool TokenEquals(std::string_view a, std::string_view b);

// SHA-256 of data, and HMAC-SHA-256 of msg under key, as lowercase hex.
std::string Sha256Hex(std::string_view data);
std::string HmacHex(std::string_view key, std::string_view msg);

// The worker's answer to Hello: proves that it holds the key of node and
// binds the master's nonce, its own nonce and its options digest.
std::string HelloProof(std::string_view key, std::string_view node, std::string_view masterNonce,
                       std::string_view workerNonce, std::string_view digest);
// The MAC of a call (sequence number seq on the worker with workerNonce).
std::string RequestMac(std::string_view key, std::string_view workerNonce, uint64_t seq,
                       std::string_view service, std::string_view body);
// The MAC of the reply to that call.
std::string ReplyMac(std::string_view key, std::string_view workerNonce, uint64_t seq,
                     std::string_view body);
// The digest of the option values a worker runs with ("key=value" lines).
std::string OptionsDigest(const std::vector<std::string>& lines);

// The first line a master writes to a worker's standard input: the token
// and the node name the worker was started for.
std::string HandshakeLine(std::string_view token, std::string_view node);
struct Handshake {
  std::string token;
  std::string node;  // may be empty
};
// Reads the handshake line from fd (at most a few hundred bytes, up to the
// first line feed). Errors name what is wrong, never the token.
Result<Handshake> ReadHandshake(int fd);

// Reply bodies.
std::string OkReply(std::string_view record);
std::string OkReply(const IOData& record);  // encoded in place
void AppendOkReply(const IOData& record, std::string& out);
std::string ErrorReply(std::string_view message);
// Splits a reply body: the record bytes, or the remote error.
Result<std::string_view> ParseReply(std::string_view body);

// The port of option rpcport: a whole number from 1 to 65535.
Result<int> ParsePort(std::string_view text);

// Node names: letters, digits, '.', '-' and '_', not starting with '-', at
// most 253 characters. Error "tovra: node name %q is not a host name ...".
Status ValidateNodeName(std::string_view node);

// A word as a POSIX shell reads it back: as it stands when it holds only
// [A-Za-z0-9_@%+=:,./-] (and is not empty), else in single quotes.
std::string ShellQuote(std::string_view word);

// The command line a remote shell runs to start a worker:
// "<exe>  worker --config=<config> --rpcport=<port>", then each of flags
// ("--Key=value"), each word quoted when needed. A relative configuration
// path is made absolute first (the remote shell starts in the login
// directory); an empty one stays empty.
std::string WorkerCommandLine(std::string_view exe, std::string_view config, std::string_view port,
                              const std::vector<std::string>& flags = {});

// The running program's own executable file.
Result<std::string> ExecutablePath();

}  // namespace tovra::sr
