#include "internal/winutil/testing/fake_platform.hpp"

#include "internal/util/text/format.hpp"
#include "internal/winutil/desktop_entry.hpp"

namespace kb::winutil {

void FakePlatform::answer(const std::function<void(FakeAnswers&)>& change) {
  std::lock_guard lock(mu_);
  change(answers_);
}

FakeAnswers FakePlatform::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

std::vector<FakeCall> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCall> FakePlatform::calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void FakePlatform::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

FakeAnswers FakePlatform::record(std::string op, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(op), std::move(args)});
  return answers_;
}

void FakePlatform::message_box(std::string_view title, std::string_view text) {
  record("MessageBox", {std::string(title), std::string(text)});
}

Result<void> FakePlatform::toast(std::string_view title, std::string_view body) {
  const auto a = record("Toast", {std::string(title), std::string(body)});
  if (a.toast_error) return fail(*a.toast_error);
  return {};
}

std::optional<std::string> FakePlatform::pick_folder(std::string_view initial, std::string_view title) {
  const auto a = record("PickFolder", {std::string(initial), std::string(title)});
  if (a.picked) log(util::sprintf("result path=%q", *a.picked));
  return a.picked;
}

std::string FakePlatform::ui_language() { return record("UILanguage", {}).ui_language; }

Result<void> FakePlatform::shell_open(std::string_view target) {
  const auto a = record("shellOpen", {std::string(target)});
  if (a.open_error) return fail(*a.open_error);
  return {};
}

Result<void> FakePlatform::reveal_file(std::string_view path) {
  const auto a = record("RevealFile", {std::string(path)});
  if (a.reveal_error) return fail(*a.reveal_error);
  return {};
}

Result<void> FakePlatform::register_protocol(std::string_view exe) {
  const auto a = record("RegisterProtocol", {std::string(exe)});
  if (a.register_error) return fail(*a.register_error);
  answer([&](FakeAnswers& x) { x.registered_command = protocol_command(exe); });
  return {};
}

std::string FakePlatform::registered_command() { return record("RegisteredCommand", {}).registered_command; }

Result<std::uint64_t> FakePlatform::free_bytes(const std::filesystem::path& path) {
  const auto a = record("free_bytes", {path.native()});
  if (a.free_bytes_error) return fail(*a.free_bytes_error);
  return a.free_bytes;
}

WaitResult FakePlatform::wait_process(int pid, std::chrono::milliseconds timeout) {
  return record("wait_process", {std::to_string(pid), std::to_string(timeout.count())}).wait;
}

std::filesystem::path FakePlatform::data_base() { return record("data_base", {}).data_base; }

std::optional<std::filesystem::path> FakePlatform::executable_path() {
  return record("executable_path", {}).executable;
}

std::string FakePlatform::host_name() { return record("host_name", {}).host_name; }

}  // namespace kb::winutil
