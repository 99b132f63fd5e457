#pragma once
// Tasks on a WorkerPool that report a Status each, and the first error of
// them in list order.
//
//   base::TaskGroup group(pool);
//   Status s = group.Run(n, [&](size_t i) -> Status { ... });
//
// Run calls task(i) for i = 0 .. n-1 on the pool's workers, each worker
// taking the next task in list order when it has finished one (share 0 on
// the calling thread), and returns once every started task has ended: the
// error of the first failing task in list order, or Ok. Which worker runs a
// task is left to timing, so a task writes only its own results.
//
// Cancellation: a failing task cancels the tasks after it in the list. Those
// not yet started are skipped; a running one may ask Cancelled(i) between
// its steps and return early (its result no longer counts). The tasks before
// it still run, so the error returned does not depend on timing.
//
// A task that throws counts as failed; once every started task has ended the
// exception of the first such task in list order is rethrown.
//
// Not reentrant (a task must not run the same pool); one Run at a time.

#include <atomic>
#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/pool.h"

namespace tovra::base {

class TaskGroup {
 public:
  explicit TaskGroup(WorkerPool& pool) : pool_(pool) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Status Run(size_t n, const std::function<Status(size_t)>& task);

  // Whether a task before task i in the list has failed in the current Run.
  bool Cancelled(size_t i) const { return i > failed_.load(std::memory_order_relaxed); }

 private:
  WorkerPool& pool_;
  // The first failing task so far (the list's length while none failed).
  std::atomic<size_t> failed_{0};
};

}  // namespace tovra::base
