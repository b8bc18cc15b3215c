#include "internal/winutil/linux_platform.hpp"

#include <poll.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "internal/util/sys/files.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"
#include "internal/winutil/desktop_entry.hpp"

namespace kb::winutil {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

Error errno_error(std::string_view what, int err) {
  return Error::from_code(what, std::error_code(err, std::generic_category()));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "scheme:" in front: an address, not a path.
bool has_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A "file://" address for an absolute path: every byte but the unreserved ones and
// "/" is percent-encoded, so the address holds no quotation mark or blank.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// How long the file manager may take to answer (it may be started for the call).
constexpr int kShowItemsTimeoutSeconds = 10;

void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LinuxPlatform::LinuxPlatform(LinuxOptions options) : opt_(std::move(options)) {
  if (!opt_.write_stderr) opt_.write_stderr = write_to_stderr;
  if (!opt_.runner) opt_.runner = system_runner();
  if (!opt_.env) opt_.env = process_env();
}

bool LinuxPlatform::has_display() const {
  for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto v = opt_.env(name); v && !v->empty()) return true;
  }
  return false;
}

fs::path LinuxPlatform::desktop_file() const {
  const fs::path base = xdg_data_home(opt_.env);
  if (base.empty()) return {};
  return base / "applications" / kDesktopFileName;
}

void LinuxPlatform::message_box(std::string_view title, std::string_view text) {
  std::string line(title);
  line += ": ";
  line += text;
  line += '\n';
  opt_.write_stderr(line);
  if (!has_display()) return;
  const auto zenity = find_program("zenity", opt_.env);
  if (!zenity) return;
  (void)opt_.runner->run(
      {zenity->native(), "--error", "--no-markup", "--title=" + std::string(title), "--text=" + std::string(text)},
      Capture::combined);
}

Result<void> LinuxPlatform::toast(std::string_view title, std::string_view body) {
  const auto notify = find_program("notify-send", opt_.env);
  if (!notify) return fail(Error("toast: ").with_detail(ToastFailure{}));
  // "--" ends the options, so a title or body that begins with "-" stays a text; the body
  // is escaped because notification servers may read it as markup.
  auto run =
      opt_.runner->run({notify->native(), "--app-name=Kitebarrow", "--", std::string(title), util::escape_markup(body)},
                       Capture::combined);
  if (!run) return fail(Error("toast: ").with_detail(ToastFailure{}));
  if (run->status != 0) return fail(Error("toast: " + trim(run->output)).with_detail(ToastFailure{run->output}));
  return {};
}

std::optional<std::string> LinuxPlatform::pick_folder(std::string_view initial, std::string_view title) {
  {
    std::lock_guard lock(pick_mu_);
    if (picking_) return std::nullopt;
    picking_ = true;
  }
  struct Closed {
    LinuxPlatform* self;
    ~Closed() {
      std::lock_guard lock(self->pick_mu_);
      self->picking_ = false;
    }
  } closed{this};

  const auto zenity = find_program("zenity", opt_.env);
  if (!zenity || !has_display()) {
    log("no folder dialog: zenity or a display is missing");
    return std::nullopt;
  }
  std::vector<std::string> argv{zenity->native(), "--file-selection", "--directory"};
  if (!title.empty()) argv.push_back("--title=" + std::string(title));
  std::error_code ec;
  if (!initial.empty() && !has_nul(initial) && fs::is_directory(fs::path(initial), ec)) {
    // The trailing "/" makes the dialog open inside the folder rather than beside it.
    argv.push_back("--filename=" + (fs::path(initial) / "").native());
  }
  log("calling zenity --file-selection");
  auto run = opt_.runner->run(argv, Capture::stdout_only);
  if (!run) {
    log(util::sprintf("zenity did not start: %v", run.error()));
    return std::nullopt;
  }
  log(util::sprintf("zenity returned status=%d", run->status));
  if (run->status != 0) return std::nullopt;
  std::string path = run->output;
  if (path.ends_with('\n')) path.pop_back();
  if (path.empty()) return std::nullopt;
  log(util::sprintf("result path=%q", path));
  return path;
}

std::string LinuxPlatform::ui_language() { return language_from(opt_.env); }

Result<void> LinuxPlatform::open_detached(const std::string& target) {
  const auto xdg_open = find_program("xdg-open", opt_.env);
  if (!xdg_open) return fail(errno_error("start xdg-open", ENOENT));
  return opt_.runner->start_detached({xdg_open->native(), target});
}

Result<void> LinuxPlatform::shell_open(std::string_view target) {
  if (target.empty() || has_nul(target)) return fail(errno_error("open", EINVAL));
  // xdg-open reads a leading "-" as an option of its own.
  if (target[0] == '-') return fail(errno_error("open " + std::string(target), EINVAL));
  if (has_scheme(target) && target[0] != '/') return open_detached(std::string(target));
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(target), ec);
  if (ec) return fail(Error::from_code("open " + std::string(target), ec));
  if (!fs::exists(path, ec)) {
    return fail(Error::from_code("open " + path.native(),
                                 ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return open_detached(path.native());
}

bool LinuxPlatform::show_item(const fs::path& path) {
  // Without a session bus gdbus would start one of its own; there is no file manager
  // to ask then.
  const auto bus = opt_.env("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = opt_.env("XDG_RUNTIME_DIR");
  std::error_code ec;
  if ((!bus || bus->empty()) && (!runtime || runtime->empty() || !fs::exists(fs::path(*runtime) / "bus", ec))) {
    return false;
  }
  const auto gdbus = find_program("gdbus", opt_.env);
  if (!gdbus) return false;
  // gdbus reads the arguments as GVariant text; the address holds only characters that
  // need no escape there.
  auto run = opt_.runner->run(
      {gdbus->native(), "call", "--session", "--timeout", std::to_string(kShowItemsTimeoutSeconds), "--dest",
       "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1", "--method",
       "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path.native()) + "']", "''"},
      Capture::combined);
  return run && run->status == 0;
}

Result<void> LinuxPlatform::reveal_file(std::string_view path) {
  if (path.empty() || has_nul(path)) return fail(errno_error("reveal", EINVAL));
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return fail(Error::from_code("reveal " + std::string(path), ec));
  if (!p.has_filename()) p = p.parent_path();  // "/a/b/" names the folder b
  if (show_item(p)) return {};
  const fs::path folder = p.has_parent_path() ? p.parent_path() : p;
  return open_detached(folder.native());
}

Result<void> LinuxPlatform::register_protocol(std::string_view exe) {
  const auto entry = desktop_entry(exe);
  if (!entry) return fail(entry.error());
  const fs::path file = desktop_file();
  if (file.empty()) return fail("link handler: no per-user data folder (HOME is not set)");
  if (auto r = util::make_dir_all(file.parent_path(), 0700); !r) return fail(r.error());
  if (auto r = util::write_file_atomic(file, *entry, 0644); !r) return fail(r.error());
  const auto xdg_mime = find_program("xdg-mime", opt_.env);
  if (!xdg_mime) return fail(errno_error("start xdg-mime", ENOENT));
  auto run = opt_.runner->run(
      {xdg_mime->native(), "default", std::string(kDesktopFileName), std::string(kSchemeMimeType)}, Capture::combined);
  if (!run) return fail(run.error());
  if (run->status != 0) return fail(util::sprintf("xdg-mime: exit status %d: %s", run->status, trim(run->output)));
  return {};
}

std::string LinuxPlatform::registered_command() {
  const fs::path file = desktop_file();
  if (file.empty()) return {};
  const auto text = util::read_file(file);
  if (!text) return {};
  const auto program = desktop_entry_program(*text);
  if (!program) return {};
  // The entry counts only while it is the scheme's handler.
  const auto xdg_mime = find_program("xdg-mime", opt_.env);
  if (!xdg_mime) return {};
  auto run =
      opt_.runner->run({xdg_mime->native(), "query", "default", std::string(kSchemeMimeType)}, Capture::stdout_only);
  if (!run || run->status != 0 || trim(run->output) != kDesktopFileName) return {};
  return protocol_command(*program);
}

Result<std::uint64_t> LinuxPlatform::free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(errno_error("statvfs " + path.native(), errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

WaitResult LinuxPlatform::wait_process(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return WaitResult::no_process;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return WaitResult::no_process;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WaitResult result = WaitResult::timed_out;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (n > 0) {
      result = WaitResult::exited;
      break;
    }
    if (n == 0) break;
    if (errno != EINTR) {
      result = WaitResult::no_process;
      break;
    }
  }
  ::close(fd);
  return result;
}

fs::path LinuxPlatform::data_base() { return data_base_from(opt_.env); }

std::optional<fs::path> LinuxPlatform::executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string LinuxPlatform::host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace kb::winutil
