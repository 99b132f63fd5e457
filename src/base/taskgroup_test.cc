#include "base/taskgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"

namespace tovra::base {
namespace {

using ::testing::Each;
using ::testing::Eq;
using ::tovra::matchers::IsOk;
using ::tovra::matchers::StatusIs;

TEST(TaskGroup, RunsEveryTaskOnceWhateverThePoolSize) {
  for (int workers : {1, 3, 8}) {
    WorkerPool pool(workers);
    TaskGroup group(pool);
    for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{100}}) {
      std::vector<std::atomic<int>> runs(n);
      EXPECT_THAT(group.Run(n,
                            [&](size_t i) {
                              ++runs[i];
                              return Ok();
                            }),
                  IsOk());
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << workers << " " << i;
    }
  }
}

TEST(TaskGroup, FirstErrorInListOrderWhateverFailsFirst) {
  WorkerPool pool(4);
  TaskGroup group(pool);
  // Task 6 fails at once, task 2 only after the others had time to end: the
  // error is task 2's, and every task before it ran to the end.
  std::vector<std::atomic<int>> ended(8);
  Status s = group.Run(8, [&](size_t i) -> Status {
    if (i == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++ended[i];
      return InvalidArgumentError("task 2");
    }
    ++ended[i];
    if (i == 6) return NotFoundError("task 6");
    return Ok();
  });
  EXPECT_THAT(s, StatusIs(ErrorCode::kInvalidArgument, "task 2"));
  for (size_t i = 0; i <= 2; ++i) EXPECT_EQ(ended[i].load(), 1) << i;
}

TEST(TaskGroup, AFailureCancelsTheTasksAfterIt) {
  // On one worker the tasks run in list order: none after the failure starts.
  {
    WorkerPool pool(1);
    TaskGroup group(pool);
    std::vector<int> ran;
    Status s = group.Run(5, [&](size_t i) -> Status {
      ran.push_back(static_cast<int>(i));
      return i == 1 ? InvalidArgumentError("stop") : Ok();
    });
    EXPECT_THAT(s, StatusIs(ErrorCode::kInvalidArgument, "stop"));
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  }
  // A running task after the failure sees it and ends early; one before it
  // does not.
  {
    WorkerPool pool(3);
    TaskGroup group(pool);
    std::atomic<bool> failedYet{false};
    // -1: never started; 0: ran without seeing a cancellation; 1: saw one.
    std::vector<std::atomic<int>> sawCancel(3);
    for (auto& v : sawCancel) v = -1;
    Status s = group.Run(3, [&](size_t i) -> Status {
      if (i == 1) {
        failedYet = true;
        return CorruptError("middle");
      }
      // Tasks 0 and 2 wait for the failure (bounded), then look.
      for (int t = 0; t < 2000 && !failedYet; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int t = 0; t < 200 && !group.Cancelled(i); ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sawCancel[i] = group.Cancelled(i) ? 1 : 0;
      return Ok();
    });
    EXPECT_THAT(s, StatusIs(ErrorCode::kCorrupt, "middle"));
    EXPECT_EQ(sawCancel[0].load(), 0);
    // Task 2 either saw the cancellation or was skipped before it started.
    EXPECT_NE(sawCancel[2].load(), 0);
  }
  // The next Run starts afresh.
  WorkerPool pool(2);
  TaskGroup group(pool);
  EXPECT_FALSE(group.Run(3, [](size_t) -> Status { return InternalError("x"); }).ok());
  std::vector<std::atomic<int>> runs(3);
  EXPECT_THAT(group.Run(3,
                        [&](size_t i) {
                          ++runs[i];
                          return Ok();
                        }),
              IsOk());
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(TaskGroup, AThrowingTaskIsRethrownOnceAllHaveEnded) {
  WorkerPool pool(4);
  TaskGroup group(pool);
  std::atomic<int> ended{0};
  EXPECT_THROW(group.Run(4,
                         [&](size_t i) -> Status {
                           if (i == 0) throw std::runtime_error("boom");
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           ++ended;
                           return Ok();
                         }),
               std::runtime_error);
  // Tasks 1 to 3 either ended or were skipped; none is still running.
  const int seen = ended.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.load(), seen);
}

}  // namespace
}  // namespace tovra::base
