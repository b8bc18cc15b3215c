// "/fernhold/file/0.2.0" on the sending side: the home may refuse at any point, so its
// answer is read while the content is still going out.
#include <unistd.h>

#include "internal/node/protocols.hpp"
#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/transfer/file_copy.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/node/transfer/transfer_service.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/deadline_io.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/async/signal.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReplyLimit = 4096;
constexpr auto kReplyWait = 120s;
constexpr auto kReplyWaitAfterFailure = 5s;

// The name on the wire: line breaks to blanks, trimmed, "file" when nothing is left.
std::string wire_name(std::string_view name) {
  std::string out(name);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out = std::string(util::trim_space(out));
  return out.empty() ? "file" : out;
}

// The name the home saved the file under, from "FILE_OK: saved <name> (<n> bytes)".
std::string saved_name(std::string_view reply, const std::string& sent) {
  constexpr std::string_view head = "FILE_OK: saved ";
  if (!reply.starts_with(head)) return sent;
  const std::string_view rest = reply.substr(head.size());
  const auto at = rest.rfind(" (");
  if (at == std::string_view::npos || at == 0) return sent;
  return std::string(rest.substr(0, at));
}

// The home's answer line, read on a task of its own. The line (empty after a read
// failure) is set once; a timer wakes the waiter when no line comes.
struct ReplyWait {
  explicit ReplyWait(Executor ex) : strand(asio::make_strand(ex)), signal(ex), timer(strand) {}
  asio::strand<Executor> strand;
  util::Signal signal;
  asio::steady_timer timer;  // used on the strand only
  std::mutex mu;
  std::optional<std::string> line;
  bool done = false;  // read on the strand, with the timer

  void deliver(std::string l) {
    {
      std::lock_guard lk(mu);
      if (line) return;
      line = std::move(l);
    }
    signal.set();
  }
  std::optional<std::string> take() {
    std::lock_guard lk(mu);
    return line;
  }
};

Task<void> read_reply(std::shared_ptr<p2p::MuxedStream> s, std::shared_ptr<ReplyWait> w) {
  BufReader r(*s, kReplyLimit, kReplyLimit);
  auto line = co_await read_line(r, kReplyLimit);
  w->deliver(line ? std::string(util::trim_space(*line)) : std::string());
}

Task<void> wake_after(std::shared_ptr<ReplyWait> w, Clock::duration d) {
  if (w->done) co_return;
  w->timer.expires_after(d);
  co_await w->timer.async_wait(use_tuple);
  w->signal.set();
}

// Copies exactly `size` bytes; a source that ends early fails.
Task<Result<void>> copy_content(FileSource& src, IdleWriter& out, std::int64_t size, ReplyWait& answered) {
  const auto copied =
      co_await copy_onto_stream(src, out, size, kCopyChunk, [&answered] { return answered.take().has_value(); });
  if (copied.stopped) co_return fail("the home answered before the end");
  if (copied.write_error) co_return fail(*copied.write_error);
  if (copied.read_error) {
    if (copied.read_error->is(p2p::ErrEof))
      co_return fail(util::sprintf("source ended after %d of %d bytes", copied.sent, size));
    co_return fail(*copied.read_error);
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<std::string>> TransferService::send_file(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints,
                                                     std::int64_t size, std::string name, FileSource& source) {
  const std::string clean = wire_name(name);
  std::string reply;
  Result<void> r;
  if (auto start = source.seek(0, SEEK_CUR)) {
    const std::int64_t at = *start;
    std::function<Task<Result<void>>()> attempt = [&]() {
      (void)source.seek(at, SEEK_SET);
      return do_file(peer, hints, size, clean, source, reply);
    };
    r = co_await retry_stale(peer, std::move(attempt));
  } else {
    r = co_await do_file(peer, hints, size, clean, source, reply);
  }
  if (!r) {
    emit(ev::SendFileFail{peer.to_base58(), clean, size, r.error()});
    co_return fail(r.error());
  }
  std::string saved = saved_name(reply, clean);
  emit(ev::SendFile{peer.to_base58(), clean, size, saved, reply});
  co_return saved;
}

Task<Result<void>> TransferService::do_file(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::int64_t size,
                                            std::string name, FileSource& source, std::string& reply) {
  auto opened = co_await open(peer, std::move(hints), std::string(proto::File));
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<p2p::MuxedStream> s = std::move(*opened);
  if (auto ok = check_relay_limit(*s, size); !ok) {
    s->reset();
    co_return fail(ok.error());
  }
  s->set_deadline(Clock::time_point::max());
  IdleWriter out(*s, opt_.idle_timeout);
  struct Closer {
    std::shared_ptr<p2p::MuxedStream> s;
    ~Closer() { s->reset(); }  // ends the reply reader at the latest; a no-op after close
  } closer{s};

  name += '\n';
  auto sent_name = co_await out.write(bytes_of(name));
  if (!sent_name) co_return fail(util::errorf("send name: %w", sent_name.error()));
  std::array<std::uint8_t, 8> field{};
  for (int i = 0; i < 8; ++i) field[7 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
  auto sent_size = co_await out.write(field);
  if (!sent_size) co_return fail(util::errorf("send size: %w", sent_size.error()));

  const Executor ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<ReplyWait>(ex);
  asio::co_spawn(ex, read_reply(s, wait), asio::detached);

  auto copied = co_await copy_content(source, out, size, *wait);
  (void)co_await s->close_write();

  asio::co_spawn(wait->strand, wake_after(wait, copied ? kReplyWait : kReplyWaitAfterFailure), asio::detached);
  co_await wait->signal.wait();
  asio::post(wait->strand, [wait] {
    wait->done = true;
    wait->timer.cancel();
  });
  const std::string line = wait->take().value_or("");
  co_await s->close();
  if (!line.empty()) {
    if (auto refusal = classify_reply(line)) co_return fail(refusal->to_error());
    reply = line;
    co_return Result<void>{};
  }
  if (!copied) co_return fail(util::errorf("send file data: %w", copied.error()));
  co_return fail(ErrNoReply);
}

}  // namespace kb::node
