#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/testing/matchers.h"
#include "base/text.h"

using ::tovra::matchers::IsOk;

namespace tovra::base {
namespace {

TEST(Text, FormatGMatchesShortestRoundTripWithExponentRule) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {100, "100"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
      {999999, "999999"},
      {1234567, "1.234567e+06"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.v), c.want) << c.want;
  EXPECT_EQ(FormatG32(0.1f), "0.1");
  EXPECT_EQ(FormatF(1.5), "1.500000");
  EXPECT_EQ(FormatF(inf), "+Inf");
  const std::vector<double> list{1, 2.5, 1e6};
  EXPECT_EQ(FormatList(list), "[1 2.5 1e+06]");
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(Result, CarriesValueOrWrappedError) {
  Result<int> good = 3;
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(*good, 3);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Wrap("pkg.Op").message(), "pkg.Op: boom");
  EXPECT_TRUE(EndOfData().Wrap("x").IsEndOfData());
  EXPECT_EQ(bad.error().code(), ErrorCode::kUnknown);
  EXPECT_FALSE(bad.error().IsEndOfData());
  auto f = [](bool fail) -> Status {
    TOVRA_RETURN_IF_ERROR(fail ? Status(Error("inner")) : Ok());
    TOVRA_ASSIGN_OR_RETURN(int v, Result<int>(4));
    return v == 4 ? Ok() : Status(Error("wrong"));
  };
  EXPECT_THAT(f(false), IsOk());
  EXPECT_EQ(f(true).error().message(), "inner");
}

TEST(Error, CodesSurviveWrappingAndTakePartInEquality) {
  const Error e = NotFoundError("no column x").Wrap("loading census").Wrap("tovra");
  EXPECT_EQ(e.code(), ErrorCode::kNotFound);
  EXPECT_EQ(e.message(), "tovra: loading census: no column x");
  EXPECT_NE(CorruptError("m"), IOError("m"));
  EXPECT_EQ(CorruptError("m"), Error("m", ErrorCode::kCorrupt));
  const ErrorCode all[] = {ErrorCode::kUnknown,
                           ErrorCode::kInvalidArgument,
                           ErrorCode::kNotFound,
                           ErrorCode::kCorrupt,
                           ErrorCode::kIO,
                           ErrorCode::kEndOfData,
                           ErrorCode::kEndOfSeries,
                           ErrorCode::kCancelled,
                           ErrorCode::kUnimplemented,
                           ErrorCode::kInternal,
                           ErrorCode::kFatal};
  std::set<std::string_view> names;
  for (ErrorCode c : all) names.insert(ErrorCodeName(c));
  EXPECT_EQ(names.size(), std::size(all));
}

TEST(Fatal, ThrowsUnderScopedHandler) {
  ScopedFatalThrows guard;
  try {
    Fatal("geom: invalid number of segments 2");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "geom: invalid number of segments 2");
  }
}

TEST(Log, LinesStartWithDateTimeAndEndWithNewline) {
  std::FILE* f = std::tmpfile();
  SetLogOutputs({f});
  Log("hello");
  Log("world\n");
  SetLogOutputs({});
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} world\n)");
  EXPECT_TRUE(std::regex_match(s, line)) << s;
}

TEST(Chan, SendWaitsUntilTakenAndCloseEndsReceivers) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
    EXPECT_TRUE(ch.Send(8));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());  // nobody took it yet
  EXPECT_EQ(ch.Receive(), 7);
  EXPECT_EQ(ch.Receive(), 8);
  t.join();
  ch.Close();
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(1));
}

TEST(WorkerPool, RunsEveryShareOncePerCall) {
  WorkerPool pool(8);
  std::vector<std::atomic<int>> hits(8);
  for (int round = 0; round < 100; ++round) pool.Run([&](int k) { hits[k]++; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 100);
  WorkerPool one(1);
  int calls = 0;
  one.Run([&](int k) { calls += k + 1; });
  EXPECT_EQ(calls, 1);
}

// A Fatal on the calling thread's share under the throwing test handler
// still waits for the other workers before the exception leaves Run.
TEST(WorkerPool, ShareZeroThrowingWaitsForWorkers) {
  WorkerPool pool(4);
  std::atomic<int> finished{0};
  ScopedFatalThrows throws;
  EXPECT_THROW(pool.Run([&](int k) {
    if (k == 0) Fatal("stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished++;
  }),
               FatalError);
  EXPECT_EQ(finished.load(), 3);
  pool.Run([&](int) { finished++; });
  EXPECT_EQ(finished.load(), 7);
}

// A process limited to some processors (taskset, a batch system's cpuset)
// counts only those.
TEST(WorkerPool, NumProcessorsIsTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(NumProcessors(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(NumProcessors(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace tovra::base
