#pragma once
// What master and worker processes agree on: the remote operations and how
// calls and replies travel over HTTP, the access token of a build and how it
// reaches a worker, the worker command line and the names of cluster nodes.
//
// A call is an HTTP POST to "/Worker.<Operation>" carrying the build's token
// in "Authorization: Bearer <token>" and, for Calculate, an encoded IOData.
// The reply body starts with one byte: 0 and the encoded reply record, or 1
// and the text of the operation's error.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/sr/iodata.h"

namespace tovra::sr {

// The remote service and its operations.
inline constexpr std::string_view kServiceInit = "Worker.Init";
inline constexpr std::string_view kServiceCalculate = "Worker.Calculate";
inline constexpr std::string_view kServiceExit = "Worker.Exit";

// The default remote-call port.
inline constexpr std::string_view kRPCPort = "6060";

// Largest request body a worker reads.
inline constexpr size_t kMaxRequestBytes = 64u << 20;
// Largest reply body a master reads.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 30;

// A fresh access token: 128 random bits from the kernel, as 32 hex digits.
Result<std::string> NewToken();
// Whether t has the form of a token (32 to 128 lowercase hex digits).
bool ValidToken(std::string_view t);
// Compares two tokens in time independent of where they differ.
bool TokenEquals(std::string_view a, std::string_view b);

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
// "<exe>  worker --config=<config> --rpcport=<port>", each word quoted when
// needed. A relative configuration path is made absolute first (the remote
// shell starts in the login directory); an empty one stays empty.
std::string WorkerCommandLine(std::string_view exe, std::string_view config, std::string_view port);

// The running program's own executable file.
Result<std::string> ExecutablePath();

}  // namespace tovra::sr
