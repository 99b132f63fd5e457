#pragma once
// The master's side of a remote call to one worker.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/sr/iodata.h"

namespace tovra::sr {

class WorkerClient {
 public:
  // A client of the worker on host that holds key, the key given for node.
  WorkerClient(std::string host, int port, std::string key, std::string node);

  // Asks the worker to prove that it holds the key (with a fresh nonce of
  // the master's); nothing derived from the key is sent before it has.
  // Gives the digest of the worker's option values. Errors name the node
  // and say that the peer did not prove it.
  Result<std::string> Hello();
  // The worker's option values ("key=value" lines).
  Result<std::vector<std::string>> Options();

  // The remote operations (only after Hello). A worker's own error comes back with its text
  // unchanged; a failed call gives "calling Worker.<Op> on <host>:<port>:
  // <cause>".
  Status Init();
  Result<IOData> Calculate(const IOData& in);
  Status Exit();

  // One call: the operation's name, the request record's bytes and how long
  // to wait for the reply; gives the reply record's bytes, valid until the
  // next call.
  Result<std::string_view> Call(std::string_view service, std::string body,
                                std::chrono::seconds timeout);

  // Whether the last call failed because the connection could not be made
  // or was lost (rather than the worker refusing it or failing).
  bool LastCallLost() const { return lost_; }

  // How long a Calculate may take; a model run takes minutes to hours.
  static constexpr std::chrono::seconds kCalculateTimeout{7 * 24 * 3600};

 private:
  std::string host_;
  int port_;
  std::string key_;
  std::string node_;
  std::string nonce_;  // the worker's nonce, once it has proved itself
  uint64_t seq_ = 0;   // the last call's sequence number
  bool lost_ = false;
  std::string reply_;  // the last reply; its capacity is reused
};

}  // namespace tovra::sr
