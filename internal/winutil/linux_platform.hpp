// The platform layer on Linux: the desktop's own tools (zenity, notify-send,
// xdg-open, xdg-mime, gdbus) stand in for the Windows services, with the same contracts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/winutil/env.hpp"
#include "internal/winutil/runner.hpp"
#include "internal/winutil/winutil.hpp"

namespace kb::winutil {

struct LinuxOptions {
  Env env = process_env();
  std::shared_ptr<Runner> runner = system_runner();
  // Where the message box's text goes besides the dialog (standard error by default).
  std::function<void(std::string_view)> write_stderr;
};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxOptions options = {});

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
  bool has_display() const;
  std::filesystem::path desktop_file() const;
  Result<void> open_detached(const std::string& target);
  // Asks the desktop's file manager over D-Bus to show `path` selected; false when
  // there is none or it did not answer with success.
  bool show_item(const std::filesystem::path& path);

  LinuxOptions opt_;
  std::mutex pick_mu_;
  bool picking_ = false;
};

}  // namespace kb::winutil
