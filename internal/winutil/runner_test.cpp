#include "internal/winutil/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kb::winutil {
namespace {

TEST(SystemRunner, RunsAndCollectsOutput) {
  auto runner = system_runner();
  auto echo = runner->run({"/bin/echo", "one", "two words", "$HOME", ";", "|"}, Capture::combined);
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(echo->status, 0);
  // Arguments reach the program as they are; nothing interprets them.
  EXPECT_EQ(echo->output, "one two words $HOME ; |\n");

  auto no_file = runner->run({"/bin/ls", "/no/such/path/at/all"}, Capture::combined);
  ASSERT_TRUE(no_file.has_value());
  EXPECT_NE(no_file->status, 0);
  EXPECT_NE(no_file->output.find("/no/such/path/at/all"), std::string::npos) << no_file->output;

  auto quiet = runner->run({"/bin/ls", "/no/such/path/at/all"}, Capture::stdout_only);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_NE(quiet->status, 0);
  EXPECT_EQ(quiet->output, "");

  auto cat = runner->run({"/bin/cat"}, Capture::combined);  // standard input is empty
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->status, 0);
  EXPECT_EQ(cat->output, "");

  auto f = runner->run({"/bin/false"}, Capture::combined);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->status, 1);
}

TEST(SystemRunner, RefusesWhatItCannotStart) {
  auto runner = system_runner();
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{}, {""}, {"echo", "x"}, {"/no/such/program"}}) {
    const std::string first = argv.empty() ? "" : argv[0];
    EXPECT_FALSE(runner->run(argv, Capture::combined).has_value()) << first;
    EXPECT_FALSE(runner->start_detached(argv).has_value()) << first;
  }
  const auto missing = runner->run({"/no/such/program"}, Capture::combined);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(std::make_error_code(std::errc::no_such_file_or_directory)))
      << missing.error().message();
  EXPECT_TRUE(runner->start_detached({"/bin/true"}).has_value());
}

TEST(SystemRunner, DeadlineKillsWhatRunsTooLong) {
  const auto quick = run_with_deadline({"/bin/echo", "in time"}, Capture::combined, std::chrono::seconds(30));
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  EXPECT_EQ(quick->status, 0);
  EXPECT_EQ(quick->output, "in time\n");

  const auto slow = run_with_deadline({"/bin/sleep", "600"}, Capture::combined, std::chrono::milliseconds(50));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is(std::make_error_code(std::errc::timed_out))) << slow.error().message();

  EXPECT_FALSE(run_with_deadline({"sleep", "1"}, Capture::combined, std::chrono::seconds(1)).has_value());
}

TEST(SystemRunner, InputReachesTheProgram) {
  const auto cat = run_with_input({"/bin/cat"}, "line one\nline two", Capture::stdout_only, std::chrono::seconds(30));
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  EXPECT_EQ(cat->output, "line one\nline two");
  // A program that reads nothing: the rest of the input is dropped, nothing breaks.
  const auto unread =
      run_with_input({"/bin/true"}, std::string(1 << 20, 'x'), Capture::combined, std::chrono::seconds(30));
  ASSERT_TRUE(unread.has_value()) << unread.error().message();
  EXPECT_EQ(unread->status, 0);
}

TEST(SystemRunner, UnkilledWaitGivesTheCodeOrLeavesItRunning) {
  const auto done = run_unkilled({"/bin/sh", "-c", "exit 7"}, std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, std::optional<int>(7));
  EXPECT_FALSE(run_unkilled({"sh", "-c", "true"}, std::chrono::seconds(1)).has_value());

  // This one waits for a line on a FIFO, so it is still running when the wait ends.
  char pattern[] = "/tmp/kb-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const auto fifo = dir / "gate";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto marker = dir / "ended";
  const auto back = dir / "back";  // where it says that it ended
  ASSERT_EQ(::mkfifo(back.c_str(), 0600), 0);
  const auto left = run_unkilled(
      {"/bin/sh", "-c", "read x < \"$0\"; : > \"$1\"; echo > \"$2\"", fifo.string(), marker.string(), back.string()},
      std::chrono::milliseconds(50));
  ASSERT_TRUE(left.has_value()) << left.error().message();
  EXPECT_EQ(*left, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker));  // not killed: it goes on once the FIFO has a writer
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
  // It went on to its end: the marker is there once it writes to `back`.
  const int rd = ::open(back.c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  char buf[8];
  while (::read(rd, buf, sizeof buf) > 0) {
  }
  ::close(rd);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kb::winutil
