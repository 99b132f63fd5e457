#pragma once
// The worker side of an SR build: serving a calculator to a master over
// HTTP, and the start of a worker process (its access token from standard
// input, and its end when that input closes).
//
// The worker proves that it holds its node's key (Hello); every other call
// must carry a MAC under that key with a sequence number not used before
// (sr/protocol.h), and each reply carries the worker's MAC over it.
// Only the operations Hello, Options, Init, Calculate and Exit are served;
// request bodies are capped. Init and Calculate run one at a time, under
// one lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/sr/worker.h"
#include "sr/protocol.h"

namespace tovra::sr {

struct ServeOptions {
  std::string host = "0.0.0.0";  // the address to listen on
  int port = 6060;               // 0: any free port
  std::string token;             // this worker's key
  std::string node;              // the node name the key was given for
  // The option values this worker runs with ("key=value" lines); Hello
  // answers with their digest, Options with the lines.
  std::vector<std::string> optionLines;
  size_t maxRequestBytes = kMaxRequestBytes;
  // Called once the reply to Exit has been sent. When null, Exit stops the
  // serving, and Serve returns without error.
  std::function<void()> onExit;
};

class Service {
 public:
  Service(Calculator& calc, ServeOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens. Error: "tovra worker: listening on <host>:<port>: <cause>".
  Status Bind();
  // The port listened on (after Bind).
  int Port() const;
  // Serves connections until Stop or Exit (no error) or until serving
  // fails.
  Status Serve();
  // Stops serving; calls in progress finish first.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens, logs "Started slave" and serves until serving fails or Exit.
Status WorkerListen(Calculator& calc, ServeOptions opts);

// The start of a worker process: reads the handshake line from standard
// input, then starts a task that ends the process with status 0 once
// standard input closes (the master, or its ssh connection, is gone).
Result<Handshake> BeginWorkerProcess();

// The address a worker listens on: the node's own when the node name is a
// numeric address (so several workers can run on one machine at different
// loopback addresses), else every interface.
std::string ListenHost(const Handshake& h);

}  // namespace tovra::sr
