// Downloads into a local file with resume, and uploads of a local file into a folder of
// a home with resume, over the share protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/node/context.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/shares/fields.hpp"
#include "internal/node/transfer/file_copy.hpp"
#include "internal/node/wire/deadline_io.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/util/async/signal.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

namespace {

std::string path_text(const std::filesystem::path& p, std::string_view suffix) {
  return p.native() + std::string(suffix);
}

// The etag companion's text, or empty when it cannot be read.
std::string read_etag(const std::string& path) {
  auto got = util::read_file(path);
  return got ? *got : std::string();
}

// The home's final answer to an upload, read on a task of its own, and the wake-ups of
// the task that waits for it: the answer, a timer, a cancel.
struct PutAnswer {
  explicit PutAnswer(Executor ex) : strand(asio::make_strand(ex)), signal(ex), timer(strand) {}
  asio::strand<Executor> strand;
  util::Signal signal;
  asio::steady_timer timer;  // used on the strand only
  bool done = false;         // read on the strand, with the timer
  std::mutex mu;
  std::optional<Result<std::string>> answer;  // guarded by mu

  void deliver(Result<std::string> a) {
    {
      std::lock_guard lk(mu);
      if (answer) return;
      answer = std::move(a);
    }
    signal.set();
  }
  std::optional<Result<std::string>> take() {
    std::lock_guard lk(mu);
    return answer;
  }
};

// `s` keeps the stream that `r` reads from alive until the answer is in.
Task<void> read_put_answer([[maybe_unused]] std::shared_ptr<p2p::MuxedStream> s, std::shared_ptr<BufReader> r,
                           std::shared_ptr<PutAnswer> a) {
  auto frame = co_await read_frame(*r);
  if (!frame) co_return a->deliver(fail(frame.error()));
  if (!frame->is_object() && !frame->is_null()) co_return a->deliver(fail("cannot decode the upload answer"));
  bool ok = false;
  ShareError refusal;
  std::string final_name;
  if (auto d = json_bool(*frame, "ok", ok); !d) co_return a->deliver(fail(d.error()));
  if (!ok) {
    (void)json_text(*frame, "err", refusal.code);
    (void)json_text(*frame, "msg", refusal.msg);
    co_return a->deliver(fail(refusal.to_error()));
  }
  if (auto d = json_text(*frame, "final_name", final_name); !d) co_return a->deliver(fail(d.error()));
  a->deliver(std::move(final_name));
}

Task<void> wake_put_after(std::shared_ptr<PutAnswer> a, Clock::duration d) {
  if (a->done) co_return;
  a->timer.expires_after(d);
  co_await a->timer.async_wait(use_tuple);
  a->signal.set();
}

// Waits until the answer came, `d` passed or the cancel came; gives the answer if any.
Task<std::optional<Result<std::string>>> await_put_answer(std::shared_ptr<PutAnswer> a, Clock::duration d) {
  asio::co_spawn(a->strand, wake_put_after(a, d), asio::detached);
  co_await a->signal.wait();
  asio::post(a->strand, [a] {
    a->done = true;
    a->timer.cancel();
  });
  co_return a->take();
}

}  // namespace

Task<Result<std::int64_t>> ShareClient::download(util::Cancel* c, p2p::PeerId peer, Addrs addrs, Progress progress,
                                                 std::string share, std::string path, std::filesystem::path dest,
                                                 std::int64_t* count_out) {
  const std::string part = path_text(dest, ".part");
  const std::string etag_path = part + ".etag";
  std::int64_t count = 0;
  auto finish = [&](Result<std::int64_t> r) {
    if (count_out) *count_out = count;
    return r;
  };
  for (;;) {
    std::int64_t offset = 0;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0 && !read_etag(etag_path).empty()) offset = st.st_size;

    auto got = co_await get_stream(c, peer, addrs, offset, share, path);
    if (!got) {
      const auto refused = as_share_error(got.error());
      if (offset > 0 && refused && refused->code == "bad_request") {
        ::unlink(part.c_str());
        ::unlink(etag_path.c_str());
        continue;
      }
      co_return finish(fail(got.error()));
    }
    auto& [head, body] = *got;
    if (offset > 0 && read_etag(etag_path) != head.etag) {
      co_await body->close();
      ::unlink(part.c_str());
      ::unlink(etag_path.c_str());
      continue;
    }
    (void)util::write_file(etag_path, head.etag, 0600);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset > 0 ? O_APPEND : O_TRUNC);
    const int fd = ::open(part.c_str(), flags, 0644);
    if (fd < 0) {
      co_await body->close();
      co_return finish(fail(Error::from_code("open " + part, std::error_code(errno, std::generic_category()))));
    }
    std::shared_ptr<p2p::MuxedStream> s = body->stream();
    util::OnCancel stop(c, [s] { s->reset(); });

    count = offset;
    const std::int64_t total = head.size;
    const FileCopy body_copy = co_await copy_into_file(
        *body, fd, head.length, kCopyChunk, ChunkFill::as_read, [c] { return c && c->cancelled(); },
        [&count, &progress, offset, total](std::int64_t written) {
          count = offset + written;
          if (progress) progress(count, total);
        });
    Result<void> copied;
    if (body_copy.stopped) {
      copied = fail(util::Cancel::error());
    } else if (body_copy.write_errno != 0) {
      copied = fail(Error::from_code("write " + part, std::error_code(body_copy.write_errno, std::generic_category())));
    } else if (body_copy.read_error && !body_copy.read_error->is(p2p::ErrEof)) {
      copied = fail(c && c->cancelled() ? util::Cancel::error() : *body_copy.read_error);
    }
    ::close(fd);
    co_await body->close();
    if (!copied) co_return finish(fail(copied.error()));
    if (count != head.size) {
      co_return finish(fail(ShareError{"incomplete", util::sprintf("%d of %d bytes", count, head.size)}.to_error()));
    }
    ::unlink(etag_path.c_str());
    if (auto moved = util::rename_noreplace(part, dest); !moved) co_return finish(fail(moved.error()));
    if (head.mt > 0) {
      const struct timespec times[2] = {{static_cast<time_t>(head.mt), 0}, {static_cast<time_t>(head.mt), 0}};
      (void)::utimensat(AT_FDCWD, dest.c_str(), times, 0);
    }
    co_return finish(count);
  }
}

Task<Result<std::string>> ShareClient::upload_once(util::Cancel* c, p2p::PeerId peer, Addrs addrs, FdSource& file,
                                                   std::int64_t size, const util::Json& req, Progress& progress) {
  std::int64_t have = 0;
  auto decode = [&have](const util::Json& j) -> Result<void> {
    if (!j.is_object()) return fail("cannot decode the upload answer");
    return json_int(j, "have", have);
  };
  auto ex = co_await request(c, peer, addrs, proto::Share, req, decode);
  if (!ex) co_return fail(ex.error());
  std::shared_ptr<p2p::MuxedStream> s = ex->s;
  util::OnCancel stop(c, [s] { s->reset(); });
  if (have < 0 || have > size) {
    s->reset();
    co_return fail(util::sprintf("bad resume offset %d", have));
  }
  if (auto ok = node_.check_relay_limit(*s, size - have); !ok) {
    s->reset();
    co_return fail(ok.error());
  }
  if (auto at = file.seek(have, SEEK_SET); !at) {
    s->reset();
    co_return fail(at.error());
  }
  s->set_deadline(Clock::time_point::max());
  IdleWriter out(*s, node_.opt().idle_timeout);

  const Executor exec = co_await asio::this_coro::executor;
  auto answer = std::make_shared<PutAnswer>(exec);
  std::shared_ptr<BufReader> reader = std::move(ex->r);
  asio::co_spawn(exec, read_put_answer(s, reader, answer), asio::detached);
  util::OnCancel wake(c, [answer] { answer->signal.set(); });

  // On the node's executor, the next chunk is read from the file on one thread while the
  // chunk before is framed and sealed on another; on the caller's strand the two took
  // turns.
  auto copy = copy_onto_stream(
      file, out, size - have, kCopyChunk, [c] { return c && c->cancelled(); },
      [&progress, have, size](std::int64_t n) {
        if (progress) progress(have + n, size);
      });
  const StreamCopy copied = co_await run_copy(node_.executor(), std::move(copy));
  Result<void> sent;
  if (copied.stopped) {
    sent = fail(util::Cancel::error());
  } else if (copied.write_error) {
    sent = fail(c && c->cancelled() ? util::Cancel::error() : *copied.write_error);
  } else if (copied.read_error) {
    sent = fail(util::errorf("read local file: %w",
                             copied.read_error->is(p2p::ErrEof) ? ErrUnexpectedEof : *copied.read_error));
  }

  if (!sent) {
    s->reset();
    auto got = co_await await_put_answer(answer, times_.send_fail_grace);
    if (got && !*got && as_share_error(got->error())) co_return fail(got->error());
    co_return fail(sent.error());
  }
  (void)co_await s->close_write();
  auto got = co_await await_put_answer(answer, times_.upload_answer);
  if (c && c->cancelled()) {
    s->reset();
    co_return fail(util::Cancel::error());
  }
  if (!got) {
    s->reset();
    co_return fail(ErrNoReply);
  }
  if (!*got) {
    s->reset();
    co_return fail(got->error());
  }
  co_await s->close();
  co_return std::move(**got);
}

Task<Result<std::string>> ShareClient::upload(util::Cancel* c, p2p::PeerId peer, Addrs addrs, FdSource& file,
                                              std::string share, std::string dir, std::string name, bool resume,
                                              Progress progress) {
  const std::int64_t size = file.size();
  Result<std::string> result = fail("upload not attempted");
  if (size < 0) {
    result = fail("size of the local file unknown");
  } else {
    const util::Json req{{"op", "put"},  {"share", share}, {"dir", dir},
                         {"name", name}, {"size", size},   {"offset", resume ? 1 : 0}};
    std::function<Task<Result<void>>()> op = [&]() -> Task<Result<void>> {
      result = co_await upload_once(c, peer, addrs, file, size, req, progress);
      if (!result) co_return fail(result.error());
      co_return Result<void>{};
    };
    if (auto r = co_await node_.retry_stale(peer, op); !r) result = fail(r.error());
  }
  if (!result) {
    node_.emit(ev::ShareUploadFailed{peer.to_base58(), name, result.error()});
    co_return result;
  }
  node_.emit(ev::ShareUploaded{peer.to_base58(), name, size, *result});
  co_return result;
}

}  // namespace kb::node
