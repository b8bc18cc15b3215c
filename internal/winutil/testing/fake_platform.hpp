// A recording stand-in for the platform layer: every call is kept with its arguments,
// and the answers are whatever the test set beforehand. Nothing outside the process is
// touched. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/winutil/winutil.hpp"

namespace kb::winutil {

struct FakeCall {
  std::string op;  // the operation's name, such as "shellOpen"
  std::vector<std::string> args;

  bool operator==(const FakeCall&) const = default;
};

// What the fake answers. register_protocol, when it succeeds, sets registered_command as
// the real one does.
struct FakeAnswers {
  std::optional<std::string> picked;  // pick_folder: nullopt is "nothing chosen"
  std::optional<Error> toast_error;
  std::optional<Error> open_error;    // shell_open
  std::optional<Error> reveal_error;  // reveal_file
  std::optional<Error> register_error;
  std::string registered_command;
  std::string ui_language;
  std::uint64_t free_bytes = std::uint64_t{1} << 40;
  std::optional<Error> free_bytes_error;
  WaitResult wait = WaitResult::exited;
  std::filesystem::path data_base;
  std::optional<std::filesystem::path> executable;
  std::string host_name = "test-host";
};

class FakePlatform final : public Platform {
 public:
  FakePlatform() = default;
  explicit FakePlatform(FakeAnswers answers) : answers_(std::move(answers)) {}

  // Changes the answers under the fake's lock.
  void answer(const std::function<void(FakeAnswers&)>& change);
  FakeAnswers answers() const;

  std::vector<FakeCall> calls() const;
  // The calls of one operation, in order.
  std::vector<FakeCall> calls(std::string_view op) const;
  void clear_calls();

  void message_box(std::string_view title, std::string_view text) override;
  Result<void> toast(std::string_view title, std::string_view body) override;
  std::optional<std::string> pick_folder(std::string_view initial, std::string_view title) override;
  std::string ui_language() override;
  Result<void> shell_open(std::string_view target) override;
  Result<void> reveal_file(std::string_view path) override;
  Result<void> register_protocol(std::string_view exe) override;
  std::string registered_command() override;

  Result<std::uint64_t> free_bytes(const std::filesystem::path& path) override;
  WaitResult wait_process(int pid, std::chrono::milliseconds timeout) override;
  std::filesystem::path data_base() override;
  std::optional<std::filesystem::path> executable_path() override;
  std::string host_name() override;

 private:
  // Records the call and gives a copy of the answers as they were at that moment.
  FakeAnswers record(std::string op, std::vector<std::string> args);

  mutable std::mutex mu_;
  FakeAnswers answers_;
  std::vector<FakeCall> calls_;
};

}  // namespace kb::winutil
