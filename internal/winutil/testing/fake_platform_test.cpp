#include "internal/winutil/testing/fake_platform.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kb::winutil {
namespace {

TEST(FakePlatform, RecordsEveryCallInOrder) {
  FakePlatform p;
  Platform& platform = p;
  platform.message_box("Kitebarrow", "boom");
  (void)platform.toast("Message from Eve", "hi");
  (void)platform.pick_folder("/start", "Pick");
  (void)platform.ui_language();
  (void)platform.shell_open("http://127.0.0.1:1/?t=x");
  (void)platform.reveal_file("/r/f.txt");
  (void)platform.register_protocol("/bin/kb");
  (void)platform.registered_command();
  (void)platform.free_bytes("/data");
  (void)platform.wait_process(42, std::chrono::seconds(25));
  (void)platform.data_base();
  (void)platform.executable_path();
  (void)platform.host_name();

  const std::vector<FakeCall> want = {
      {"MessageBox", {"Kitebarrow", "boom"}},
      {"Toast", {"Message from Eve", "hi"}},
      {"PickFolder", {"/start", "Pick"}},
      {"UILanguage", {}},
      {"shellOpen", {"http://127.0.0.1:1/?t=x"}},
      {"RevealFile", {"/r/f.txt"}},
      {"RegisterProtocol", {"/bin/kb"}},
      {"RegisteredCommand", {}},
      {"free_bytes", {"/data"}},
      {"wait_process", {"42", "25000"}},
      {"data_base", {}},
      {"executable_path", {}},
      {"host_name", {}},
  };
  EXPECT_EQ(p.calls(), want);
  EXPECT_EQ(p.calls("Toast"), (std::vector<FakeCall>{{"Toast", {"Message from Eve", "hi"}}}));
  p.clear_calls();
  EXPECT_TRUE(p.calls().empty());
}

TEST(FakePlatform, GivesTheAnswersSet) {
  FakePlatform p;
  EXPECT_EQ(p.pick_folder("", ""), std::nullopt);
  EXPECT_TRUE(p.toast("t", "b").has_value());
  EXPECT_TRUE(p.shell_open("x").has_value());

  p.answer([](FakeAnswers& a) {
    a.picked = "/chosen";
    a.toast_error = Error("toast: no server");
    a.open_error = Error("open: no handler");
    a.reveal_error = Error("reveal: no handler");
    a.ui_language = "sv";
    a.free_bytes = 1234;
    a.wait = WaitResult::timed_out;
    a.data_base = "/base";
    a.executable = "/opt/kb";
    a.host_name = "Kitchen PC";
  });
  EXPECT_EQ(p.pick_folder("", ""), "/chosen");
  EXPECT_EQ(p.toast("t", "b").error().message(), "toast: no server");
  EXPECT_EQ(p.shell_open("x").error().message(), "open: no handler");
  EXPECT_EQ(p.reveal_file("x").error().message(), "reveal: no handler");
  EXPECT_EQ(p.ui_language(), "sv");
  EXPECT_EQ(p.free_bytes("/").value(), 1234u);
  EXPECT_EQ(p.wait_process(1, std::chrono::seconds(1)), WaitResult::timed_out);
  EXPECT_EQ(p.data_base(), std::filesystem::path("/base"));
  EXPECT_EQ(p.executable_path(), std::filesystem::path("/opt/kb"));
  EXPECT_EQ(p.host_name(), "Kitchen PC");
}

TEST(FakePlatform, RegistrationIsRememberedLikeTheRealOne) {
  FakePlatform p;
  EXPECT_EQ(p.registered_command(), "");
  ASSERT_TRUE(p.register_protocol("/opt/kite barrow/kb").has_value());
  EXPECT_EQ(p.registered_command(), "\"/opt/kite barrow/kb\" \"%1\"");

  p.answer([](FakeAnswers& a) { a.register_error = Error("denied"); });
  EXPECT_FALSE(p.register_protocol("/elsewhere/kb").has_value());
  EXPECT_EQ(p.registered_command(), "\"/opt/kite barrow/kb\" \"%1\"");
}

TEST(FakePlatform, PickerMessagesReachTheHook) {
  FakePlatform p;
  p.answer([](FakeAnswers& a) { a.picked = "/a \"b\""; });
  std::vector<std::string> lines;
  p.set_log_hook([&](std::string_view m) { lines.emplace_back(m); });
  (void)p.pick_folder("", "");
  EXPECT_EQ(lines, (std::vector<std::string>{R"(result path="/a \"b\"")"}));
}

TEST(FakePlatform, RecordsFromManyThreads) {
  FakePlatform p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) (void)p.shell_open(std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.calls("shellOpen").size(), 400u);
}

}  // namespace
}  // namespace kb::winutil
