/*
 * Tests for the process-wide logger. Each test uses StderrTo to point standard error at a file,
 * pipe or null device for one scope, logs through Line or Printf, and closes the scope so standard
 * error is restored before the output is read back. The lines are then checked against kPlainLine
 * or kMicroLine, which tell the two stamp formats apart. TearDown resets the logger, so a file
 * enabled by one test never receives the next test's lines.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Windows has no O_CLOEXEC, so the flag is left out of the open calls.
constexpr int kCloexec = 0;
// Points the process's standard error handle somewhere else for the life of the object.
class StderrTo {
 public:
  // The C runtime descriptor is turned into its OS handle and installed as STD_ERROR_HANDLE. The
  // Windows WriteAll looks that handle up at each write, so the redirect reaches a logger that
  // already exists.
  explicit StderrTo(int fd) : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
    EXPECT_TRUE(SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(fd))));
  }
  ~StderrTo() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
};
// Binary mode keeps the C runtime from translating line ends in the pipe.
int MakePipe(int p[2]) { return ::_pipe(p, 4096, _O_BINARY); }
#else
constexpr int kCloexec = O_CLOEXEC;
// Points file descriptor 2 somewhere else for the life of the object.
class StderrTo {
 public:
  // dup keeps a copy of the real standard error, then dup2 makes descriptor 2, the one the POSIX
  // logger writes to, point at fd. The destructor puts the copy back and closes it.
  explicit StderrTo(int fd) : saved_(::dup(2)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(fd, 2), 2);
  }
  ~StderrTo() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};
int MakePipe(int p[2]) { return ::pipe(p); }
#endif

class LogTest : public ::testing::Test {
 protected:
  // Without this, a file enabled here would keep receiving lines and the microsecond format would
  // carry over into later tests.
  void TearDown() override { log::ResetForTest(); }
  // A file that stands in for standard error.
  int OpenErrFile() {
    // O_TRUNC makes each call start from an empty file.
    int fd =
        ::open((dir_ / "stderr").string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | kCloexec, 0644);
    EXPECT_GE(fd, 0);
    return fd;
  }
  std::string ErrText() { return support::ReadFile(dir_ / "stderr"); }

  support::TempDir tmp_;
  // This depends on tmp_ being declared above dir_, since members are initialised in declaration
  // order.
  fs::path dir_ = tmp_.Path();
};

// Matches "YYYY/MM/DD HH:MM:SS message", with the message in group 1.
const std::regex kPlainLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
// Group 1 is the stamp to the second, used for the clock check, and group 2 is the message.
const std::regex kMicroLine(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\.\d{6} (.*))");

int OpenNull() {
#ifdef _WIN32
  return ::open("NUL", O_WRONLY);
#else
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
#endif
}

// getline drops each '\n', and a final line end adds no empty entry, so "a\nb\n" gives two lines.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(LogTest, BeforeTheFileLinesGoToStandardErrorToTheSecond) {
  int fd = OpenErrFile();
  {
    StderrTo redirect(fd);
    log::Line("first message");
    log::Printf("{} {}", "second", 2);
  }
  ::close(fd);
  auto lines = SplitLines(ErrText());
  ASSERT_EQ(lines.size(), 2u) << ErrText();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kPlainLine)) << lines[0];
  EXPECT_EQ(m[1], "first message");
  ASSERT_TRUE(std::regex_match(lines[1], m, kPlainLine)) << lines[1];
  EXPECT_EQ(m[1], "second 2");
}

TEST_F(LogTest, AfterTheFileLinesCarryMicrosecondsInBothSinks) {
  ::umask(022);
  // The file already holds "old line\n", so appending can be told apart from replacing.
  fs::path file = dir_ / "app.log";
  { std::ofstream(file, std::ios::binary) << "old line\n"; }
  int fd = OpenErrFile();
  {
    StderrTo redirect(fd);
    ASSERT_TRUE(log::EnableFile(file));
    log::Line("to both");
  }
  ::close(fd);
  auto fileText = support::ReadFile(file);
  ASSERT_TRUE(fileText.starts_with("old line\n")) << fileText;  // appended, not replaced
  // "old line\n" is 9 characters long, so only the new lines remain.
  auto fileLines = SplitLines(fileText.substr(9));
  auto errLines = SplitLines(ErrText());
  ASSERT_EQ(fileLines.size(), 1u);
  // Both sinks must receive byte-identical lines.
  ASSERT_EQ(errLines, fileLines);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(fileLines[0], m, kMicroLine)) << fileLines[0];
  EXPECT_EQ(m[2], "to both");
  // Local date and time, close to now.
  std::tm tm{};
  std::istringstream stamp(m[1].str());
  stamp >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  ASSERT_FALSE(stamp.fail()) << m[1];
  // A value of -1 lets mktime work out daylight saving time for the local stamp. The stamp may
  // then differ from now by up to 5 seconds.
  tm.tm_isdst = -1;
  EXPECT_LE(std::llabs(static_cast<long long>(std::mktime(&tm) - std::time(nullptr))), 5);
}

TEST_F(LogTest, LineFeedAddedOnlyWhenMissing) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(log::EnableFile(file));
  struct Case {
    std::string in, want;
  } cases[] = {
      {"no feed", "no feed\n"},
      {"one feed\n", "one feed\n"},
      {"two feeds\n\n", "two feeds\n\n"},
      {"inner\nfeed", "inner\nfeed\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    // The log appends, so after truncating the file each case's line lands at offset 0.
    fs::resize_file(file, 0);
    log::Line(c.in);
    auto text = support::ReadFile(file);
    // Drop the time stamp: "YYYY/MM/DD HH:MM:SS.ffffff ".
    ASSERT_GT(text.size(), 27u);
    EXPECT_EQ(text.substr(27), c.want) << c.in;
  }
}

TEST_F(LogTest, OpeningTheFileFailsWithoutChangingAnything) {
  // The directory "missing" does not exist, so the open fails, and the message must name the path.
  auto st = log::EnableFile(dir_ / "missing" / "app.log");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("app.log"), std::string::npos);
  int fd = OpenErrFile();
  {
    StderrTo redirect(fd);
    log::Line("still plain");
  }
  ::close(fd);
  // The line still has the plain format, which shows the failed EnableFile switched nothing.
  // .at(0) throws if nothing was written at all.
  EXPECT_TRUE(std::regex_match(SplitLines(ErrText()).at(0), kPlainLine)) << ErrText();
}

TEST_F(LogTest, AFifoAsTheFileFailsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs in the file system on Windows";
#else
  // Nobody reads it: opening it for writing would wait for a reader for ever.
  ASSERT_EQ(::mkfifo((dir_ / "app.log").c_str(), 0600), 0);
  // OpenAppend opens without blocking, so a FIFO with no reader fails at once with ENXIO instead
  // of hanging.
  auto st = log::EnableFile(dir_ / "app.log");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "open " + (dir_ / "app.log").string() + ": " + std::strerror(ENXIO));
#endif
}

TEST_F(LogTest, FailingStandardErrorDoesNotStopTheFile) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(log::EnableFile(file));
  // Every write to /dev/full fails, which lets the test check that this failure does not keep the
  // line out of the file.
  int full = ::open("/dev/full", O_WRONLY | kCloexec);
  if (full < 0) {
    // Windows has no /dev/full; the closed pipe below covers a failing standard error.
    log::Line("disk full on stderr");
  } else {
    StderrTo redirect(full);
    log::Line("disk full on stderr");
    ::close(full);
  }
  // A closed pipe: the write fails with EPIPE and the process is not killed.
  int p[2];
  // With the read end closed, writes to p[1] fail with EPIPE. On POSIX, SigpipeHold keeps the
  // resulting SIGPIPE from ending the test process.
  ASSERT_EQ(MakePipe(p), 0);
  ::close(p[0]);
  {
    StderrTo redirect(p[1]);
    log::Line("nobody reads stderr");
  }
  ::close(p[1]);
  auto lines = SplitLines(support::ReadFile(file));
  // Two lines here means neither failing standard error kept its line out of the file.
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kMicroLine));
  EXPECT_EQ(m[2], "disk full on stderr");
  ASSERT_TRUE(std::regex_match(lines[1], m, kMicroLine));
  EXPECT_EQ(m[2], "nobody reads stderr");
}

TEST_F(LogTest, FailingFileDoesNotStopStandardError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here to make the file fail";
  // Opening /dev/full succeeds, but every write to it fails.
  ASSERT_TRUE(log::EnableFile("/dev/full"));
  int fd = OpenErrFile();
  {
    StderrTo redirect(fd);
    log::Line("file is full");
  }
  ::close(fd);
  std::smatch m;
  auto lines = SplitLines(ErrText());
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(std::regex_match(lines[0], m, kMicroLine));
  EXPECT_EQ(m[2], "file is full");
}

// The second EnableFile replaces the first, so one.log is created but stays empty.
TEST_F(LogTest, EnablingAgainMovesToTheNewFile) {
  ASSERT_TRUE(log::EnableFile(dir_ / "one.log"));
  ASSERT_TRUE(log::EnableFile(dir_ / "two.log"));
  int devnull = OpenNull();
  {
    StderrTo redirect(devnull);
    log::Line("only in two");
  }
  ::close(devnull);
  EXPECT_EQ(support::ReadFile(dir_ / "one.log"), "");
  EXPECT_EQ(SplitLines(support::ReadFile(dir_ / "two.log")).size(), 1u);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(log::EnableFile(file));
  int devnull = OpenNull();
  // 6 threads × 200 lines gives 1200 lines of more than 100 characters each.
  constexpr int kThreads = 6, kLines = 200;
  {
    StderrTo redirect(devnull);
    // The jthreads join when this scope ends, before standard error is restored and the null
    // device is closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          log::Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  ::close(devnull);
  auto lines = SplitLines(support::ReadFile(file));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // A line broken up by another thread's write would fail this match or change the line count.
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} thread \d line \d+ x{100})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
