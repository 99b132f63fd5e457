#include "tovrautil/outfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/matchers.h"

namespace tovra::tovrautil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::tovra::matchers::IsOk;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OutFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovra_outfile_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The pid of a process that has ended.
  static pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
  }
  std::string dir_;
};

TEST_F(OutFileTest, TempFileIsNewUnpredictableAndReplacesALinkAtTheTarget) {
  const std::string target = dir_ + "/g.gob", victim = dir_ + "/victim";
  std::ofstream(victim) << "victim";
  fs::create_symlink(victim, target);
  const mode_t old = ::umask(027);
  std::string first;
  {
    TempFile a(target), b(target);
    ASSERT_THAT(a.Create(), IsOk());
    ASSERT_THAT(b.Create(), IsOk());
    first = a.path();
    EXPECT_THAT(a.path(), StartsWith(dir_ + "/" + kTempPrefix + std::to_string(::getpid()) + "."));
    EXPECT_NE(a.path(), b.path());  // no name can be guessed in advance
    struct stat st;
    ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // rw-rw-rw- less the umask
    a.Stream() << "new";
    ASSERT_THAT(a.Commit(), IsOk());
  }
  ::umask(old);
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(fs::exists(first));
  // Nothing but the target and the victim: b was removed at the end of scope.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(OutFileTest, AFailingWriteNamesTheTargetAndKeepsTheEarlierFile) {
  const std::string target = dir_ + "/g.gob";
  std::ofstream(target) << "earlier";
  {
    TempFile t(target);
    ASSERT_THAT(t.Create(), IsOk());
    // The disk is full from here on.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, t.fd()), 0);
    ::close(full);
    t.Stream() << std::string(1 << 17, 'x');
    Status st = t.Commit();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "writing " + target + ": No space left on device");
  }
  EXPECT_EQ(Read(target), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(OutFileTest, LeftoversOfDeadRunsIntoTheTargetAreRemoved) {
  const std::string target = dir_ + "/res.shp";
  const std::string dead = std::to_string(DeadPid()), alive = std::to_string(::getppid());
  const std::string deadFile = dir_ + "/" + kTempPrefix + dead + ".abcdefgh.res.shp";
  const std::string deadOther = dir_ + "/" + kTempPrefix + dead + ".abcdefgh.other.shp";
  const std::string aliveFile = dir_ + "/" + kTempPrefix + alive + ".abcdefgh.res.shp";
  fs::create_directory(deadFile);
  std::ofstream(deadFile + "/res.shp") << "partial";
  std::ofstream(deadOther) << "not this target's";
  std::ofstream(aliveFile) << "still being written";
  TempShapefile t(target);
  ASSERT_THAT(t.Create(), IsOk());
  EXPECT_FALSE(fs::exists(deadFile));
  EXPECT_TRUE(fs::exists(deadOther));
  EXPECT_TRUE(fs::exists(aliveFile));
}

TEST_F(OutFileTest, ASecondRunIntoTheSameTargetStopsAtOnce) {
  const std::string target = dir_ + "/res.shp";
  Result<std::unique_ptr<OutputLock>> first = OutputLock::Acquire(target, "OutputFile");
  ASSERT_TRUE(first.ok()) << first.error().message();
  Result<std::unique_ptr<OutputLock>> second = OutputLock::Acquire(target, "OutputFile");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "another run (pid " + std::to_string(::getpid()) + ") is writing OutputFile " + target);
  first->reset();
  EXPECT_FALSE(fs::exists(target + ".lock"));
  EXPECT_TRUE(OutputLock::Acquire(target, "OutputFile").ok());
}

TEST(LogPath, OnlyPathsThatWouldBreakALineAreQuoted) {
  EXPECT_EQ(LogPath("/data/res.shp"), "/data/res.shp");
  EXPECT_EQ(LogPath("/data/a\nb.shp"), "\"/data/a\\nb.shp\"");
}

}  // namespace
}  // namespace tovra::tovrautil
