#include "app/routes/send_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "app/server/multipart.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/util/files.hpp"
#include "internal/util/timeout.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxIdPart = 200;
constexpr auto kSendLimit = 2h;

Error sys_error(std::string_view what) { return Error::from_code(what, std::error_code(errno, std::system_category())); }

std::string_view trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// A new spool file in `dir`, open for reading and writing. Its name is gone from the
// folder at once, so the file never outlives its descriptor, whatever ends the request.
Result<int> spool_file(const std::filesystem::path& dir) {
  std::random_device rd;
  std::mt19937_64 gen((std::uint64_t{rd()} << 32) | rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = dir / ("upload-" + std::to_string(gen() >> 1));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(sys_error("create spool file"));
    ::unlink(path.c_str());
    return fd;
  }
  return fail("create spool file: no free name");
}

Result<void> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(sys_error("write spool file"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies the current part into the spool file; gives the byte count.
Task<Result<std::int64_t>> spool(MultipartReader& form, int fd) {
  std::vector<char> chunk(kMultipartBuffer);
  std::int64_t size = 0;
  for (;;) {
    auto read = form.read(chunk);
    auto n = co_await std::move(read);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    auto wrote = write_all(fd, chunk.data(), *n);
    if (!wrote) co_return std::unexpected(wrote.error());
    size += static_cast<std::int64_t>(*n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) co_return fail(sys_error("rewind spool file"));
  co_return size;
}

Task<Reply> send_file(App& a, Request& req) {
  if (req.method != "POST") co_return Reply(uerr("err.nofile", "POST required"));
  auto boundary = form_boundary(req.header("Content-Type"));
  if (!boundary) co_return Reply(boundary.error());
  // Everything before the file's content stays under the API's body cap.
  MultipartReader form(std::move(*boundary), [&req](std::span<char> out) { return req.body_some(out); });
  const auto tmp = a.data_dir() / "tmp";
  (void)util::make_dir_all(tmp, 0700);

  std::string id;
  for (;;) {
    auto next = form.next_part();
    auto part = co_await std::move(next);
    if (!part) co_return Reply(part.error());
    if (!*part) co_return Reply(uerr("err.nofile", "no file"));
    if ((*part)->name == "id") {
      std::array<char, kMaxIdPart> got;
      std::size_t have = 0;
      while (have < got.size()) {
        auto read = form.read(std::span<char>(got).subspan(have));
        auto n = co_await std::move(read);
        if (!n) co_return Reply(n.error());
        if (*n == 0) break;
        have += *n;
      }
      id = std::string(trim_space(std::string_view(got.data(), have)));
      continue;
    }
    if ((*part)->name != "file") continue;

    const std::string name = node::sanitize_file_name((*part)->filename);
    auto home = a.target(id);
    if (!home) co_return Reply(home.error());
    auto fd = spool_file(tmp);
    if (!fd) co_return Reply(fd.error());
    node::FdSource source(*fd);  // closes the spool file when the request ends
    req.lift_body_cap();
    auto copy = spool(form, *fd);
    auto size = co_await std::move(copy);
    if (!size) co_return Reply(size.error());

    auto send = util::with_timeout(a.node().send_file(home->id, home->addrs, *size, name, source), kSendLimit,
                                   Error("file send timed out"));
    auto saved = co_await std::move(send);
    if (!saved) co_return Reply(saved.error());
    co_return Reply(util::Json{{"name", name}, {"savedAs", *saved}, {"size", *size}});
  }
}

}  // namespace

Handler send_message_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string id, text;
    auto decoded = read_texts(*body, {{"id", &id}, {"text", &text}});
    if (!decoded) co_return Reply(decoded.error());
    auto home = a.target(id);
    if (!home) co_return Reply(home.error());
    auto send = a.node().send_message(home->id, home->addrs, std::move(text));
    auto reply = co_await std::move(send);
    if (!reply) co_return Reply(reply.error());
    co_return Reply(util::Json{{"reply", *reply}});
  };
}

Handler send_file_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> { return send_file(a, req); };
}

}  // namespace kb::app
