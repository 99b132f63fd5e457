#pragma once
// The master's side of a remote call to one worker.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/sr/iodata.h"

namespace tovra::sr {

class WorkerClient {
 public:
  WorkerClient(std::string host, int port, std::string token);

  // The remote operations. A worker's own error comes back with its text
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
  std::string token_;
  bool lost_ = false;
  std::string reply_;  // the last reply; its capacity is reused
};

}  // namespace tovra::sr
