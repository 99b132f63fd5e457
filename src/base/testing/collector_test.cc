#include "base/testing/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(QueueCollector, TakesEveryMessageInOrder) {
  QueueCollector<int> c;
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) c.queue().Send(i);
  });
  a.join();
  const std::vector<int>& got = c.Stop();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_EQ(&c.Stop(), &got);  // a second Stop gives the same
  QueueCollector<std::string> none;
  EXPECT_THAT(none.Stop(), IsEmpty());
}

// Collects one message, then fails an assertion before Stop.
void failBeforeStop() {
  QueueCollector<std::string> c;
  c.queue().Send("one");
  ASSERT_THAT(c.queue().Send("two") ? std::vector<std::string>{} : std::vector<std::string>{"x"},
              ElementsAre("stop here"));
}

TEST(QueueCollector, AFailedAssertionBeforeStopEndsTheTestNotTheProgram) {
  // The collector's thread is joined as the test function returns; a
  // joinable thread left behind would abort the whole test program.
  EXPECT_FATAL_FAILURE(failBeforeStop(), "stop here");
}

TEST(ScratchDir, ExistsWhileTheObjectLivesAndGoesWithItsContent) {
  std::string path;
  {
    ScratchDir d;
    path = d.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directory(d / "sub");
    std::ofstream(d / "sub/file") << "text";
    EXPECT_EQ(ReadFile(d / "sub/file"), "text");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFile(path + "/sub/file"), "");
}

}  // namespace
}  // namespace tovra::testing
