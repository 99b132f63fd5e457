/*
 * Runs one worker per node over ssh and shares queued requests out among them. NewWorker spawns
 * the process, a Wait thread watches for its end, and once the worker has proved its key and
 * options a Forward thread takes requests from pending_ one at a time. Send queues a request and
 * blocks until a worker takes it; the outcome arrives through the request's future. mu_ guards the
 * shared state and cv_ wakes those waiting on it. closed_ stops new work, failure_ holds the
 * reason, and Shutdown joins the threads and ends the processes. The node list is read and checked
 * separately.
 */
#include "sr/cluster.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/input.h"
#include "base/log.h"
#include "base/text.h"
#include "sr/client.h"

// POSIX leaves this declaration to the program; it hands the master's environment to ssh.
extern char** environ;

namespace tovra::sr {
namespace {

using Clock = std::chrono::steady_clock;

// How long a forwarding task whose call was lost waits for its worker
// process to end, to report why.
constexpr std::chrono::seconds kLostGrace{5};

// Takes the code as an argument because callers save errno before a close can change it.
std::string Errno(int err) { return std::strerror(err); }

// The result points into s, nothing is copied. The casts keep bytes above 0x7f from reaching
// isspace as negative numbers.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// How a process ended, as the master reports it: "" for a clean exit,
// "exit status N", "signal: killed".
std::string EndText(const siginfo_t& info) {
  // si_status is the exit code after CLD_EXITED and a signal number otherwise.
  if (info.si_code == CLD_EXITED) {
    return info.si_status == 0 ? "" : "exit status " + std::to_string(info.si_status);
  }
  std::string name = strsignal(info.si_status);
  // Lower-cases the first letter, so that "Killed" becomes "signal: killed", the exact text Wait
  // compares with.
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string s = "signal: " + name;
  if (info.si_code == CLD_DUMPED) s += " (core dumped)";
  return s;
}

// Writes all of s to fd without raising SIGPIPE when the reader is gone.
bool WriteAll(int fd, const std::string& s) {
  // SIGPIPE is blocked for this thread only, so a write to a pipe without a reader fails with
  // EPIPE instead of ending the program.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  size_t done = 0;
  bool ok = true;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        // The signal is still pending and has to be taken here; restoring the old mask would
        // otherwise deliver it. The zero timeout keeps this from waiting.
        sigtimedwait(&pipe, nullptr, &zero);  // discard the pending SIGPIPE
      }
      ok = false;
      break;
    }
    // write may accept only part of the text; the loop goes on behind it.
    done += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// One TCP connection attempt to host:port within the timeout.
Status TryConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string where = "connecting to " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The lookup is not covered by the timeout, which applies to each address in turn: a host with
  // two silent addresses can take twice as long.
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) return Error(where + ": " + gai_strerror(gai));
  std::string last = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the wait.
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last = Errno(errno);
      continue;
    }
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready == 1) {
        // A socket becomes writable after a refusal as well; SO_ERROR tells which of the two
        // happened.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        // Put into errno so that the shared code below finds the cause there in each case.
        errno = err;
      } else {
        // A poll that times out does not set errno.
        if (ready == 0) errno = ETIMEDOUT;
        rc = -1;
      }
    }
    // Saved before close, which may overwrite it.
    const int err = errno;
    ::close(s);
    if (rc == 0) {
      freeaddrinfo(res);
      return base::Ok();
    }
    last = Errno(err);
  }
  freeaddrinfo(res);
  return Error(where + ": " + last);
}

}  // namespace

// ---- requests ----

Request::Request(IOData payload, std::string service)
    : payload_(std::move(payload)), service_(std::move(service)), future_(promise_.get_future()) {}

// Blocks until Finish is called. It may be called once only, since get empties the future.
tovra::Result<IOData> Request::Result() { return future_.get(); }

void Request::Finish(tovra::Result<IOData> r) {
  // A request can be finished from several sides, such as a worker's reply and a closing cluster.
  // The first result counts; setting the promise twice would throw.
  std::call_once(finished_, [&] { promise_.set_value(std::move(r)); });
}

// ---- the cluster ----

struct Cluster::Node {
  std::string name;
  std::string logPath;
  std::unique_ptr<WorkerClient> client;  // once the worker has proved itself
  pid_t pid = -1;
  // Set to -1 once closed, so that it is closed a single time.
  int stdinFd = -1;         // write end of the worker's standard input
  bool ended = false;       // the process has ended (and is reaped)
  std::string endText;      // how it ended ("" for a clean exit)
  bool stopping = false;    // the master is ending it: any end is expected
  bool failed = false;      // its end is the cluster's failure
  // Set when the task starts and not cleared when it ends, so that the list of lost workers can
  // leave out nodes that never served.
  bool forwarding = false;  // the forwarding task runs
  // The waiter exists as soon as the node does, the forwarder only after the worker was accepted,
  // hence the joinable checks in Shutdown.
  std::thread waiter, forwarder;
};

// Starts no process; workers come with NewWorker or StartWorkers.
tovra::Result<std::unique_ptr<Cluster>> Cluster::New(ClusterOptions opts) {
  return std::unique_ptr<Cluster>(new Cluster(std::move(opts)));
}

Cluster::Cluster(ClusterOptions opts) : opts_(std::move(opts)) {}

// Harmless after an explicit Shutdown, because the second call returns at once.
Cluster::~Cluster() { Shutdown(); }

// The caller holds mu_. A recorded failure wins over the general texts, so that later errors
// repeat the real cause.
Status Cluster::FailureLocked() const {
  if (failure_) return *failure_;
  if (forwarding_ == 0 && !closed_) return Error("tovra sr: the cluster has no workers");
  return Error("tovra sr: the cluster is shut down");
}

// The caller holds mu_, as Wait writes endText under it. The text names the end, the log's path
// and its last lines; an empty endText stands for a clean exit.
std::string Cluster::CauseLocked(const Node& n) const {
  std::string s = n.endText.empty() ? "exit status 0" : n.endText;
  const std::string tail = LogTail(n.logPath);
  s += "; log " + n.logPath;
  if (!tail.empty()) s += ": " + tail;
  return s;
}

// The caller holds mu_. Finishing each queued request releases whoever waits for its result;
// nothing would take it from the queue any more.
void Cluster::FailPendingLocked() {
  if (pending_.empty()) return;
  const Status st = FailureLocked();
  for (const std::shared_ptr<Request>& r : pending_) r->Finish(st.error());
  pending_.clear();
}

Status Cluster::NewWorker(const std::string& node) {
  // Checked first, because the name becomes part of the log's path and an argument of ssh.
  TOVRA_RETURN_IF_ERROR(ValidateNodeName(node));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return FailureLocked();
  }
  // Each worker gets a key of its own, so one node's key says nothing about another's.
  TOVRA_ASSIGN_OR_RETURN(const std::string key, NewToken());
  base::Log("Spawning slave  " + node);
  const std::string logPath = opts_.logDir + "/" + node + ".log";
  // Never through a link, and never blocking: a FIFO or device planted at the
  // log's name is refused instead of waiting for a reader that never comes.
  const int logFd = ::open(
      logPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (logFd < 0) {
    const int err = errno;
    // Opening a FIFO for writing without blocking fails with ENXIO when nobody reads it, so it is
    // reported as the wrong kind of file.
    if (err == ENXIO) return base::NotRegularFileError(logPath, S_IFIFO);
    return Error("open " + logPath + ": " + Errno(err));
  }
  struct stat logStat {};
  // Asks about the open descriptor, not the path, so the file examined is the one that will be
  // written.
  if (::fstat(logFd, &logStat) != 0) {
    const int err = errno;
    ::close(logFd);
    return Error("stat " + logPath + ": " + Errno(err));
  }
  if (!S_ISREG(logStat.st_mode)) {
    ::close(logFd);
    return base::NotRegularFileError(logPath, logStat.st_mode);
  }
  // Emptied only after the check for a regular file, which is why the open above does not ask for
  // truncation.
  if (::ftruncate(logFd, 0) != 0) {
    const int err = errno;
    ::close(logFd);
    return Error("truncating " + logPath + ": " + Errno(err));
  }
  (void)::fcntl(logFd, F_SETFL, ::fcntl(logFd, F_GETFL) & ~O_NONBLOCK);
  int in[2];
  // Close-on-exec matters for the write end: another ssh started at the same moment would
  // otherwise inherit it, and this worker would see no end of input when the master closes its own
  // copy.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(logFd);
    return Error("tovra sr: making a pipe for node " + node + ": " + Errno(err));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Duplicated descriptors lose the close-on-exec flag, so the child keeps these three and not the
  // originals.
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, logFd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The child starts with no signal blocked and the default action for SIGPIPE, whatever the
  // spawning thread has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // ssh -- <node> <command>: the node can never be read as an option, and
  // the remote shell splits the command.
  std::vector<std::string> args = {"ssh", "--", node, opts_.command};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay as they are until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ssh", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(logFd);
  // posix_spawnp returns the error code itself, so errno is not consulted.
  if (rc != 0) {
    ::close(in[1]);
    return Error("tovra sr: starting ssh for node " + node + ": " + Errno(rc));
  }

  Node* n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tests shutdown_, not closed_: after a mere Close the node is still recorded, and Shutdown
    // ends it later. Once Shutdown has begun it walks nodes_ without the lock, so nothing may be
    // added.
    if (shutdown_) {  // shut down meanwhile: this worker is not wanted
      ::close(in[1]);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return FailureLocked();
    }
    // Each node is allocated on its own, so the pointer held by its threads stays good when the
    // vector grows.
    nodes_.push_back(std::make_unique<Node>());
    n = nodes_.back().get();
    n->name = node;
    n->logPath = logPath;
    n->pid = pid;
    n->stdinFd = in[1];
    // Started with mu_ held: even if the process ends at once, Wait cannot record that before the
    // node is complete.
    n->waiter = std::thread([this, n] { Wait(*n); });
  }
  // A failed write means ssh has already ended; its waiter reports why.
  (void)WriteAll(in[1], HandshakeLine(key, node));

  TOVRA_RETURN_IF_ERROR(Poll(*n));
  // Nothing derived from the key goes out before the worker proved it
  // holds it.
  auto client = std::make_unique<WorkerClient>(node, opts_.port, key, node);
  Result<std::string> digest = client->Hello();
  // From here on an error leaves the process in nodes_; Shutdown ends it.
  if (!digest.ok()) return digest.error();
  // The digests are compared first; the full list is fetched only when they differ, to name the
  // options in the message.
  if (*digest != OptionsDigest(opts_.optionLines)) {
    Result<std::vector<std::string>> theirs = client->Options();
    if (!theirs.ok()) return theirs.error();
    return Error(OptionsDifference(node, opts_.optionLines, *theirs));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Checked again, since the cluster may have closed during the start-up, for instance because
  // another node failed.
  if (closed_) return FailureLocked();
  n->client = std::move(client);
  n->forwarding = true;
  // Counted under the same lock that starts the task, so the task cannot subtract itself before it
  // was added.
  ++forwarding_;
  n->forwarder = std::thread([this, n] { Forward(*n); });
  return base::Ok();
}

// Tries the worker's port until it accepts a connection, the process ends, the cluster closes or
// the start-up time is over.
Status Cluster::Poll(Node& n) {
  const Clock::time_point deadline = Clock::now() + opts_.startupTime;
  // Doubles after each failed attempt up to one second: 50, 100, 200, 400, 800, 1000 ms.
  std::chrono::milliseconds delay(50);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n.ended) {
        return Error("Slave " + n.name + " error: " +
                     (n.endText.empty() ? "it ended before it listened; log " + n.logPath + ": " +
                                              LogTail(n.logPath)
                                        : CauseLocked(n)));
      }
      if (closed_) return FailureLocked();
    }
    Status st = TryConnect(n.name, opts_.port, std::chrono::milliseconds(1000));
    if (st.ok()) return st;
    // Tested after an attempt, so the port is tried at least once however short the start-up time.
    if (Clock::now() >= deadline)
      return Error("while dialing " + n.name + ": " + st.error().message());
    std::unique_lock<std::mutex> lock(mu_);
    // A process that ends or a cluster that closes cuts the pause short, and the pause never
    // reaches past the deadline.
    cv_.wait_until(lock, std::min(Clock::now() + delay, deadline),
                   [&] { return n.ended || closed_; });
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

void Cluster::Wait(Node& n) {
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the ended process unreaped, so its id stays taken until the waitpid under the
    // lock below.
    rc = ::waitid(P_PID, static_cast<id_t>(n.pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  const std::string text = rc == 0 ? EndText(info) : "waiting for the process: " + Errno(errno);
  std::lock_guard<std::mutex> lock(mu_);
  // Reaped under the lock: a signal is only ever sent under it to a
  // process not yet marked ended, so never to a reused process id.
  ::waitpid(n.pid, nullptr, WNOHANG);
  n.ended = true;
  n.endText = text;
  // Logged before anyone waiting for the end hears of it, so that the log
  // names the cause before any message that follows from it.
  if (!n.stopping && !text.empty()) {
    // A kill is logged as expected and does not mark the node as failed; any other unexpected end
    // does.
    if (text != "signal: killed") {
      n.failed = true;
      base::Log("Slave " + n.name + " error: " + CauseLocked(n));
    } else {
      base::Log("worker " + n.name + " expected error: " + text);
    }
  }
  // Wakes Poll, Take, a Forward waiting for the reason of a lost call, and Shutdown.
  cv_.notify_all();
}

// Blocks until there is work and returns null when the node should stop.
std::shared_ptr<Request> Cluster::Take(Node& n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || n.ended || !pending_.empty(); });
  // Stopping comes before work: once the cluster is closed, queued requests are left to be
  // finished with an error.
  if (closed_ || n.ended) return nullptr;
  std::shared_ptr<Request> r = std::move(pending_.front());
  pending_.pop_front();
  // Set under the lock; this is what lets the matching Send return.
  r->taken_ = true;
  cv_.notify_all();
  return r;
}

void Cluster::Forward(Node& n) {
  WorkerClient& client = *n.client;
  while (std::shared_ptr<Request> r = Take(n)) {
    // Begins as the error for an unknown operation and is replaced by the two known ones.
    tovra::Result<IOData> out = Error("tovra sr: unknown remote operation " + r->Service());
    if (r->Service() == kServiceCalculate) {
      out = client.Calculate(r->Payload());
    } else if (r->Service() == kServiceInit) {
      Status st = client.Init();
      // Init has no result of its own, so success is an empty record.
      out = st.ok() ? tovra::Result<IOData>(IOData{}) : tovra::Result<IOData>(st.error());
    }
    // Only a lost connection leads to a retry. An error that the worker itself reports goes back
    // to the caller.
    if (!out.ok() && client.LastCallLost()) {
      // Say why the connection went: wait a little for the process's end,
      // then give the run to another worker.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kLostGrace, [&] { return n.ended; });
      const std::string why = n.ended ? CauseLocked(n) : out.error().message();
      if (n.ended) {
        out = Error(out.error().message() + " (worker " + n.name + " ended: " + why + ")");
      }
      // With maxRetries at 2 a run is tried three times in all. After a close there is no retry,
      // because no worker would take the request.
      if (!closed_ && r->retries_ < opts_.maxRetries) {
        ++r->retries_;
        // Reset along with the return to the queue, as the request is waiting for a worker again.
        r->taken_ = false;
        // At the front, so that the lost run goes ahead of requests that were queued later.
        pending_.push_front(r);
        cv_.notify_all();
        base::Log("tovra sr: the run of row=" + std::to_string(r->Payload().Row) +
                  ", layer=" + std::to_string(r->Payload().Layer) + " was lost with worker " +
                  n.name + " (" + why + "); it goes to another worker (retry " +
                  std::to_string(r->retries_) + " of " + std::to_string(opts_.maxRetries) + ")");
        // A worker whose process still runs goes on taking requests, and may get this same one
        // again.
        if (n.ended) break;
        continue;
      }
    }
    r->Finish(std::move(out));
  }
  bool alive;
  {
    std::lock_guard<std::mutex> lock(mu_);
    alive = !n.ended;
    // From now on the waiter regards the end of this process as expected.
    n.stopping = true;
  }
  if (alive) (void)client.Exit();  // the outcome does not matter
  // Called without the lock, since CloseStdin takes it itself.
  CloseStdin(n);
  std::lock_guard<std::mutex> lock(mu_);
  --forwarding_;
  // The last task to leave an open cluster means that every serving worker is gone. It records
  // why, closes the cluster and fails what is queued, so that no caller waits forever.
  if (forwarding_ == 0 && !closed_) {
    if (!failure_) {
      std::string lost;
      for (const auto& m : nodes_) {
        // Nodes that never got as far as serving are not part of the list.
        if (!m->forwarding) continue;
        lost += (lost.empty() ? "" : "; ") + m->name + " (" +
                (m->ended ? CauseLocked(*m) : std::string("it stopped answering")) + ")";
      }
      failure_ = Error("tovra sr: every worker has ended: " + lost);
    }
    closed_ = true;
    FailPendingLocked();
  }
  cv_.notify_all();
}

// Forward and Shutdown may both get here. Swapping the descriptor for -1 under the lock leaves the
// close to one of them and keeps a reused number from being closed.
void Cluster::CloseStdin(Node& n) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = n.stdinFd;
    n.stdinFd = -1;
  }
  if (fd >= 0) ::close(fd);
}

Status Cluster::StartWorkers(const std::vector<std::string>& nodes) {
  // The whole list is checked before the first process starts.
  TOVRA_RETURN_IF_ERROR(ValidateNodeNames(nodes));
  std::mutex mu;
  std::optional<Error> first;
  std::vector<std::thread> ts;
  for (const std::string& node : nodes) {
    // node is captured by value, so each thread keeps the name it was started for.
    ts.emplace_back([&, node] {
      Status st = NewWorker(node);
      if (st.ok()) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Only the first error is kept; those that come after it are often just the result of the
        // Close below.
        if (first) return;
        first = st.error();
      }
      Close();  // the other start-ups stop waiting
    });
  }
  // All threads are joined before the return, as they use mu and first on this stack.
  for (std::thread& t : ts) t.join();
  if (first) return *first;
  return base::Ok();
}

std::shared_ptr<Request> Cluster::NewRequest(IOData payload, std::string service) {
  return std::make_shared<Request>(std::move(payload), std::move(service));
}

Status Cluster::Send(const std::shared_ptr<Request>& r) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || forwarding_ == 0) {
    // The request is finished as well, so that a caller who goes straight to Result gets the error
    // instead of blocking.
    Status st = FailureLocked();
    r->Finish(st.error());
    return st;
  }
  pending_.push_back(r);
  cv_.notify_all();
  // Waiting for a worker to take the request keeps a single sender from running far ahead of the
  // workers.
  cv_.wait(lock, [&] { return r->taken_ || closed_ || forwarding_ == 0; });
  // Looked at first: a request already taken counts as sent even if the cluster has closed since.
  if (r->taken_) return base::Ok();
  auto it = std::find(pending_.begin(), pending_.end(), r);
  // It may be gone already when the last forwarding task failed the queue; Finish then changes
  // nothing.
  if (it != pending_.end()) pending_.erase(it);
  Status st = FailureLocked();
  r->Finish(st.error());
  return st;
}

// Only a recorded failure counts; a cluster that was merely closed gives no error.
Status Cluster::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return *failure_;
  return base::Ok();
}

// Counts workers that are serving, not processes: one still starting up is not included.
int Cluster::NumWorkers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return forwarding_;
}

// Stops new work without ending anything: calls in progress run on, while waiting senders, takers
// and start-ups wake and give up.
void Cluster::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Cluster::Shutdown() {
  bool abort;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second caller returns at once and does not wait for the first one to finish.
    if (shutdown_) return;
    shutdown_ = true;
    closed_ = true;
    // After a failure the build is over: the runs still in progress are not
    // waited for.
    abort = failure_.has_value();
    if (abort) {
      // Marked before the inputs are closed, so that the ends this causes are not logged as
      // failures.
      for (auto& n : nodes_) n->stopping = true;
    }
    cv_.notify_all();
  }
  // No node is added from here on (NewWorker sees shutdown_).
  if (abort) {
    for (auto& n : nodes_) CloseStdin(*n);  // each worker ends; its call fails
  }
  for (auto& n : nodes_) {
    // Joined without holding mu_, which the tasks need in order to leave.
    if (n->forwarder.joinable()) n->forwarder.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    FailPendingLocked();  // runs given back by lost workers, never taken again
  }
  for (auto& n : nodes_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      n->stopping = true;
    }
    CloseStdin(*n);
  }
  // Exit was called and standard input closed: workers end by themselves.
  // One that has not ended in time is terminated, then killed.
  auto waitAll = [&](Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      return std::all_of(nodes_.begin(), nodes_.end(), [](auto& n) { return n->ended; });
    });
  };
  auto signalAll = [&](int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    // Signals go only to processes not yet marked ended, under the lock that Wait holds when it
    // reaps them.
    for (auto& n : nodes_) {
      if (!n->ended) ::kill(n->pid, sig);
    }
  };
  // Three stages: stopTime to end unaided, 5 s after SIGTERM, then SIGKILL and a wait without
  // limit.
  if (!waitAll(Clock::now() + opts_.stopTime)) {
    signalAll(SIGTERM);
    if (!waitAll(Clock::now() + std::chrono::seconds(5))) {
      signalAll(SIGKILL);
      waitAll(Clock::time_point::max());
    }
  }
  for (auto& n : nodes_) {
    // A waiter finishes soon after marking its node ended; joining it keeps the node alive until
    // then.
    if (n->waiter.joinable()) n->waiter.join();
  }
}

// ---- the node list ----

namespace {

// Splits CSV text into records of fields (double-quoted fields with ""
// escapes may hold commas and line feeds); empty lines are skipped and
// every record must have as many fields as the first.
Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view s) {
  std::vector<std::vector<std::string>> out;
  size_t i = 0;
  int line = 1;
  while (i < s.size()) {
    // Kept apart from line, because a quoted field may contain line feeds and errors about a
    // record name the line it starts on.
    const int recordLine = line;
    if (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      i += s[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    std::vector<std::string> rec;
    for (;;) {
      std::string field;
      if (i < s.size() && s[i] == '"') {
        ++i;
        for (;;) {
          if (i >= s.size()) {
            return Error("record on line " + std::to_string(recordLine) +
                         ": extraneous or missing \" in quoted field");
          }
          if (s[i] == '"') {
            // Two quotes stand for one: the field "a""b" is read as a"b.
            if (i + 1 < s.size() && s[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (s[i] == '\n') ++line;
          field.push_back(s[i++]);
        }
        if (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
          return Error("parse error on line " + std::to_string(line) +
                       ": extraneous or missing \" in quoted field");
        }
      } else {
        // An unquoted field ends at a comma or a line end; a carriage return without a line feed
        // after it belongs to the field.
        while (i < s.size() && s[i] != ',' && s[i] != '\n' &&
               !(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
          if (s[i] == '"') {
            return Error("parse error on line " + std::to_string(line) +
                         ": bare \" in non-quoted field");
          }
          field.push_back(s[i++]);
        }
      }
      rec.push_back(std::move(field));
      if (i < s.size() && s[i] == ',') {
        // A comma always announces another field, so "a," gives two fields, the second one empty.
        ++i;
        continue;
      }
      // The line end is left for the outer loop, which skips it and counts the line.
      break;
    }
    if (!out.empty() && rec.size() != out.front().size()) {
      return Error("record on line " + std::to_string(recordLine) + ": wrong number of fields");
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

tovra::Result<std::vector<std::string>> PBSNodes() {
  const char* v = std::getenv("PBS_NODEFILE");
  // A variable set to nothing is treated like one that is not set.
  if (v == nullptr || *v == '\0') return Error("$PBS_NODEFILE not defined");
  const std::string path = v;
  TOVRA_ASSIGN_OR_RETURN(
      const std::string text,
      base::ReadInput(path, size_t{16} << 20,
                      Error("read " + path + ": a node file larger than 16 MiB")));
  Result<std::vector<std::vector<std::string>>> recs = ReadCSV(text);
  if (!recs.ok()) return recs.error().Wrap(path);
  std::vector<std::string> nodes;
  for (const auto& rec : *recs) {
    // Only the first field of a record is the node's name; further columns are ignored.
    const std::string name(TrimBlank(rec[0]));
    if (name.empty()) continue;
    // Repeats are dropped and the first order is kept: n1, n1, n2 gives n1, n2.
    if (std::find(nodes.begin(), nodes.end(), name) == nodes.end()) nodes.push_back(name);
  }
  if (nodes.empty()) return Error(path + " names no node (the file is empty or blank)");
  return nodes;
}

std::string OptionsDifference(const std::string& node, const std::vector<std::string>& master,
                              const std::vector<std::string>& worker) {
  auto split = [](const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& l : lines) {
      // Splits at the first equals sign, so a value may contain others. A line without one becomes
      // a name with an empty value.
      const size_t eq = l.find('=');
      out.emplace_back(l.substr(0, eq), eq == std::string::npos ? "" : l.substr(eq + 1));
    }
    return out;
  };
  const auto m = split(master), w = split(worker);
  // Gives a pointer so that an option missing on one side can be told from one set to an empty
  // value.
  auto find = [](const auto& kv, const std::string& k) -> const std::string* {
    for (const auto& [key, v] : kv) {
      if (key == k) return &v;
    }
    return nullptr;
  };
  auto shown = [](const std::string* v) { return v ? base::Quote(*v) : std::string("unset"); };
  std::string diff;
  auto add = [&](const std::string& k) {
    const std::string *a = find(m, k), *b = find(w, k);
    if (a && b && *a == *b) return;
    if (diff.find(k + " (master ") != std::string::npos) return;
    diff += (diff.empty() ? "" : ", ") + k + " (master " + shown(a) + ", worker " + shown(b) + ")";
  };
  for (const auto& kv : m) add(kv.first);
  // The second pass brings in options that only the worker has.
  for (const auto& kv : w) add(kv.first);
  // Called when the digests differ; if each option still has the same value on both sides, their
  // order is named as the difference.
  if (diff.empty()) diff = "the order of the options";
  return "tovra sr: the worker on node " + node +
         " resolved other option values than this master: " + diff +
         "; it is not used (is the same program installed there?)";
}

// Keeps the first name of each machine. All workers listen on the same configured port, so two on
// one machine would get in each other's way.
std::vector<std::string> DistinctHosts(const std::vector<std::string>& nodes) {
  std::vector<std::pair<std::string, std::set<std::string>>> seen;
  std::vector<std::string> out;
  for (const std::string& node : nodes) {
    std::set<std::string> addrs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name that does not resolve has no addresses, matches nothing and stays in the list;
    // dialing it reports the problem later.
    if (getaddrinfo(node.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char host[NI_MAXHOST];
        // The numeric form makes addresses of differently named nodes comparable as text.
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0) {
          addrs.insert(host);
        }
      }
      freeaddrinfo(res);
    }
    const std::pair<std::string, std::set<std::string>>* same = nullptr;
    std::string shared;
    for (const auto& prev : seen) {
      for (const std::string& a : addrs) {
        // One address in common is enough to count two names as the same machine.
        if (prev.second.count(a)) {
          shared = a;
          break;
        }
      }
      if (!shared.empty()) {
        same = &prev;
        break;
      }
    }
    if (same != nullptr) {
      base::Log("tovra sr: node " + node + " is the machine of node " + same->first + " (" +
                shared + "); one worker runs there");
      continue;
    }
    // Only kept nodes are remembered, so a later match is reported against a node that does get a
    // worker.
    seen.emplace_back(node, std::move(addrs));
    out.push_back(node);
  }
  return out;
}

// Gives the last n lines that are not blank, joined by " | " so that they fit into a one-line
// message.
std::string LogTail(const std::string& path, int n) {
  // A log that is not a regular file is named, not read.
  Result<int> opened = base::OpenInput(path);
  // A log that does not exist yet gives an empty text; other problems are returned in place of the
  // lines.
  if (!opened.ok())
    return opened.error().code() == ErrorCode::kNotFound ? "" : opened.error().message();
  const int fd = *opened;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0) {
    // Only the last 4096 bytes are read, so the first line of a longer log may be cut at its
    // start.
    const off_t from = st.st_size > 4096 ? st.st_size - 4096 : 0;
    text.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t got = ::pread(fd, text.data(), text.size(), from);
    // Shortened to what was read; a failed read leaves an empty text.
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  // With 10 lines and n = 3 this starts at index 7; a shorter log is shown whole.
  const size_t start = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  for (size_t i = start; i < lines.size(); ++i) out += (out.empty() ? "" : " | ") + lines[i];
  return out;
}

Status ValidateNodeNames(const std::vector<std::string>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    Status st = ValidateNodeName(nodes[i]);
    // Positions are counted from 1 in the message, so the first entry is node 1.
    if (!st.ok()) return st.error().Wrap("node " + std::to_string(i + 1) + " of the node list");
  }
  return base::Ok();
}

}  // namespace tovra::sr
