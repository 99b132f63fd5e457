#pragma once
// The master's side of an SR build on a cluster: one worker process per
// node, started over ssh, and one forwarding task per worker that takes
// requests from one shared queue, so whichever worker is free computes the
// next request.
//
//   TOVRA_ASSIGN_OR_RETURN(auto c, Cluster::New({command, logDir, port}));
//   TOVRA_RETURN_IF_ERROR(c->StartWorkers(nodes));
//   for (...) {
//     auto r = c->NewRequest(payload);
//     if (!c->Send(r).ok()) break;          // issuing stopped: c->Err() says why
//     results.push(r);                       // r->Result() waits for the reply
//   }
//   c->Shutdown();                           // Exit on every worker; all joined
//
// Each worker gets a key of its own on its standard input (never on a
// command line) and ends when that input closes, so workers do not outlive
// their master. Before the master sends it anything derived from the key,
// the worker proves that it holds it and tells the digest of the option
// values it resolved; a peer that cannot prove it, or a worker whose
// options differ from the master's, is refused by node name (sr/protocol.h).
// A worker process that ends is logged with its cause and the last lines
// of its log file ("Slave <node> error: <cause>", or "worker <node>
// expected error: signal: killed"), and the others go on: the run that was
// lost with it goes to another worker, at most maxRetries times. Only when
// no worker is left does the cluster fail, naming each lost node.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/sr/iodata.h"
#include "sr/protocol.h"

namespace tovra::sr {

// A reply that will be ready: one computed in the master itself, or one
// awaited from a worker. The SR file writer takes them in issuing order.
class Resulter {
 public:
  virtual ~Resulter() = default;
  // Waits for the reply; the same reply or error on every call.
  virtual tovra::Result<IOData> Result() = 0;
};

// A reply computed in this process.
class LocalResult : public Resulter {
 public:
  explicit LocalResult(tovra::Result<IOData> r) : r_(std::move(r)) {}
  tovra::Result<IOData> Result() override { return r_; }

 private:
  tovra::Result<IOData> r_;
};

// One remote call.
class Request : public Resulter {
 public:
  Request(IOData payload, std::string service);
  const IOData& Payload() const { return payload_; }
  const std::string& Service() const { return service_; }
  // Waits until a worker replied (or the call or the send failed).
  tovra::Result<IOData> Result() override;

 private:
  friend class Cluster;
  void Finish(tovra::Result<IOData> r);
  IOData payload_;
  std::string service_;
  bool taken_ = false;  // guarded by the cluster's mutex
  int retries_ = 0;     // guarded by the cluster's mutex
  std::promise<tovra::Result<IOData>> promise_;
  std::shared_future<tovra::Result<IOData>> future_;
  std::once_flag finished_;
};

struct ClusterOptions {
  // The command the remote shell runs on each node (WorkerCommandLine).
  std::string command;
  // Directory of the per-node log files "<node>.log".
  std::string logDir;
  // The port the workers listen on.
  int port = 6060;
  // How long a worker may take to start listening.
  std::chrono::seconds startupTime{180};
  // How long a worker may take to end after Exit before it is stopped.
  std::chrono::seconds stopTime{30};
  // The option values every worker must run with ("key=value" lines, as
  // the worker command resolves them); compared through their digest.
  std::vector<std::string> optionLines;
  // How often one run is given to another worker after its worker was lost.
  int maxRetries = 3;
};

class Cluster {
 public:
  // A cluster without workers.
  static tovra::Result<std::unique_ptr<Cluster>> New(ClusterOptions opts);
  ~Cluster();  // Shutdown
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts a worker process on the node and waits until it listens: logs
  // "Spawning slave  <node>", opens "<logDir>/<node>.log" for its output,
  // runs "ssh -- <node> <command>" with a fresh key on its standard input,
  // polls the node's port until the start-up time is over, has the worker
  // prove that it holds the key and compares its option digest, then
  // starts the node's forwarding task. Errors: the node name's, the log
  // file's "open <path>: <cause>", "Slave <node> error: <cause>" (with the
  // last lines of the log file) when the process ends first, "while
  // dialing <node>: <cause>" when the time is over, a failed proof, the
  // options that differ. Safe to call from several threads.
  Status NewWorker(const std::string& node);

  // Checks every name, then starts all nodes at once. On the first failure
  // the others stop waiting; the first error is returned once every
  // start-up has ended. Workers already started stay until Shutdown.
  Status StartWorkers(const std::vector<std::string>& nodes);

  // A request to send; the master uses Worker.Calculate.
  std::shared_ptr<Request> NewRequest(IOData payload,
                                      std::string service = std::string(kServiceCalculate));

  // Puts the request on the shared queue and waits until a forwarding task
  // takes it. When issuing has stopped (a failure, Close, no worker left)
  // the request fails and so does Send, with the reason.
  Status Send(const std::shared_ptr<Request>& r);

  // The failure recorded (every worker gone), if any.
  Status Err() const;

  // The number of workers whose forwarding task runs.
  int NumWorkers() const;

  // Stops issuing: every forwarding task ends after its current call, then
  // calls Exit on its worker and closes the worker's standard input.
  void Close();

  // Close, then waits for every forwarding task and worker process (a
  // worker that has not ended stopTime after its Exit is terminated, then
  // killed) and joins every task. After a failure the calls in progress are
  // not waited for: every worker's standard input is closed first, so the
  // workers end and those calls fail. Idempotent.
  void Shutdown();

 private:
  struct Node;
  explicit Cluster(ClusterOptions opts);
  void Wait(Node& n);
  void Forward(Node& n);
  std::shared_ptr<Request> Take(Node& n);
  Status Poll(Node& n);
  void CloseStdin(Node& n);
  Status FailureLocked() const;
  // How the node's process ended, with the end of its log file.
  std::string CauseLocked(const Node& n) const;
  void FailPendingLocked();

  const ClusterOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::deque<std::shared_ptr<Request>> pending_;
  std::optional<Error> failure_;
  bool closed_ = false;
  bool shutdown_ = false;
  int forwarding_ = 0;  // live forwarding tasks
};

// The distinct nodes of the batch system's node file "$PBS_NODEFILE" (the
// first comma-separated field of each non-empty line), in order of first
// appearance. Errors: "$PBS_NODEFILE not defined", the file's opening or
// reading error. Names are not checked here: StartWorkers (and
// ValidateNodeNames) refuse a bad one.
tovra::Result<std::vector<std::string>> PBSNodes();

// The first node name that is not a host name, with its position.
Status ValidateNodeNames(const std::vector<std::string>& nodes);

// The refusal of a worker whose option values ("key=value" lines) differ
// from the master's: names each option that differs, with both values.
std::string OptionsDifference(const std::string& node, const std::vector<std::string>& master,
                              const std::vector<std::string>& worker);

// The nodes without those that share an address with an earlier node (one machine under two names,
// where a second worker could not listen); each one left out is logged. Names that do not resolve
// stay.
std::vector<std::string> DistinctHosts(const std::vector<std::string>& nodes);

// The last lines of a log file (at most n non-empty lines from its last
// 4 KiB), joined by " | "; empty when it cannot be read.
std::string LogTail(const std::string& path, int n = 3);

}  // namespace tovra::sr
