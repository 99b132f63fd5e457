#pragma once
// A queue whose messages a thread of its own collects, for tests of code
// that reports on a base::Chan (every sender waits until its message is
// taken, so someone must take them while the code runs):
//
//   tovra::testing::QueueCollector<std::string> messages;
//   RunSomething(&messages.queue());
//   EXPECT_THAT(messages.Stop(), ElementsAre(...));
//
// Stop closes the queue and joins the thread; the destructor does so too,
// so that a failed ASSERT between start and Stop ends the test, not the
// test program (a joinable std::thread left behind would abort it).
// Test-only.

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"

namespace tovra::testing {

template <class T>
class QueueCollector {
 public:
  QueueCollector() = default;
  QueueCollector(const QueueCollector&) = delete;
  QueueCollector& operator=(const QueueCollector&) = delete;
  ~QueueCollector() { Stop(); }

  base::Chan<T>& queue() { return queue_; }

  // Closes the queue, waits for the collecting thread and returns every
  // message taken, in order. Later calls return the same.
  const std::vector<T>& Stop() {
    if (thread_.joinable()) {
      queue_.Close();
      thread_.join();
    }
    return items_;
  }

 private:
  base::Chan<T> queue_;
  std::vector<T> items_;
  // Started last, once the queue and the list exist.
  std::thread thread_{[this] {
    while (std::optional<T> m = queue_.Receive()) items_.push_back(std::move(*m));
  }};
};

}  // namespace tovra::testing
