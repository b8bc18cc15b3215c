#include "internal/winutil/runner.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kb::winutil
