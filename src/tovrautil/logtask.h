#pragma once
// The logging task of a run: it drains the run's progress queues
// (rendezvous queues) and writes each message as one log line. A send
// returns only once its line is written, so lines appear in the order they
// were sent, whichever queues they went through (the emission totals
// before the first iteration's line, say), as long as each was sent after
// the one before had returned. Stop closes the queues and returns only
// after every message that was taken has been written, so nothing sent
// before Stop is ever lost when the program ends right after.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"

namespace tovra::tovrautil {

class LogTask {
 public:
  LogTask() = default;
  LogTask(const LogTask&) = delete;
  LogTask& operator=(const LogTask&) = delete;
  ~LogTask() { Stop(); }

  // A new queue owned by the task, drained from now on; each message is
  // logged as text(message).
  template <class T>
  base::Chan<T>& Queue(std::function<std::string(const T&)> text) {
    auto chan = std::make_shared<base::Chan<T>>();
    std::lock_guard<std::mutex> lock(mu_);
    Drainer d;
    d.close = [chan] { chan->Close(); };
    d.thread = std::thread([chan, text = std::move(text)] {
      while (chan->ReceiveInto([&](const T& m) { base::Log(text(m)); })) {
      }
    });
    d.keep = chan;
    drainers_.push_back(std::move(d));
    return *chan;
  }

  // The task's queue of texts, logged as they are (the same queue at every
  // call). Lines of one queue are written in the order they were sent.
  base::Chan<std::string>& TextQueue() {
    std::call_once(text_once_,
                   [this] { text_ = &Queue<std::string>([](const std::string& s) { return s; }); });
    return *text_;
  }

  // Logs a line after every text sent before it (through TextQueue), so a
  // line of the caller never overtakes a progress message already taken.
  void Log(const std::string& text) {
    if (!TextQueue().Send(text)) base::Log(text);  // stopped: write directly
  }

  // A line for the very end of a successful run's log, after the lines of
  // the run itself (the program that runs the model writes them).
  void LogAtEnd(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    at_end_.push_back(std::move(text));
  }
  std::vector<std::string> TakeLinesAtEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(at_end_);
  }

  // Closes every queue and waits until all taken messages are logged.
  // Later sends fail (return false) instead of waiting forever.
  void Stop() {
    std::vector<Drainer> ds;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ds.swap(drainers_);
    }
    for (Drainer& d : ds) d.close();
    for (Drainer& d : ds) {
      if (d.thread.joinable()) d.thread.join();
    }
    base::FlushLog();
  }

 private:
  struct Drainer {
    std::function<void()> close;
    std::thread thread;
    std::shared_ptr<void> keep;
  };
  std::mutex mu_;
  std::vector<Drainer> drainers_;
  std::vector<std::string> at_end_;
  std::once_flag text_once_;
  base::Chan<std::string>* text_ = nullptr;
};

}  // namespace tovra::tovrautil
