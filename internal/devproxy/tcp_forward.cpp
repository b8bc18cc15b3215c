// The TCP forwarder: each accepted connection becomes one new connection to the device,
// copied both ways with half-closes.
#include "internal/devproxy/devproxy.hpp"
#include "internal/devproxy/stream.hpp"
#include "internal/util/async/relay.hpp"

namespace kb::devproxy {
namespace {

constexpr auto kForwardDial = std::chrono::seconds(60);
constexpr auto kSecondDirection = std::chrono::seconds(30);
constexpr std::size_t kCopyChunk = 256 * 1024;  // the most a chunk grows to

// One forwarded connection: the browser's or player's side and the device's.
struct Link {
  explicit Link(tcp::socket s, Executor ex) : client(std::move(s)), wake(ex, Clock::time_point::max()) {}
  tcp::socket client;
  std::unique_ptr<ConnStream> dev;
  asio::steady_timer wake;  // cancelled whenever a direction ends
  int ended = 0;

  void close_both() {
    ErrorCode ec;
    client.close(ec);
    if (dev) dev->conn().close();
  }
};

// The copies name their functions before the await: g++ 12 mishandles lambdas passed
// as temporaries into a co_await expression. Each function holds the link, so a read
// still pending after a failed write finds both connections there until they close.
Task<void> client_to_device(std::shared_ptr<Link> l) {
  util::RelayRead read = [l](std::span<std::uint8_t> buf) { return util::read_into(l->client, buf); };
  util::RelayWrite write = [l](std::span<const std::uint8_t> bytes) { return util::write_from(*l->dev, bytes); };
  co_await util::relay(std::move(read), std::move(write), kCopyChunk);
  l->dev->conn().close_write();
  ++l->ended;
  l->wake.cancel();
}

Task<void> device_to_client(std::shared_ptr<Link> l) {
  util::RelayRead read = [l](std::span<std::uint8_t> buf) { return util::read_into(*l->dev, buf); };
  util::RelayWrite write = [l](std::span<const std::uint8_t> bytes) { return util::write_from(l->client, bytes); };
  co_await util::relay(std::move(read), std::move(write), kCopyChunk);
  ErrorCode ec;
  l->client.shutdown(tcp::socket::shutdown_send, ec);
  ++l->ended;
  l->wake.cancel();
}

// Waits until `n` directions have ended, or until the timer's expiry.
Task<void> wait_ended(Link& l, int n) {
  while (l.ended < n) {
    auto [ec] = co_await l.wake.async_wait(use_tuple);
    if (!ec) co_return;  // expired
  }
}

}  // namespace

struct TCPForward::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, DialFunc d, NowFunc n, tcp::acceptor a)
      : ex(std::move(e)), dial(std::move(d)), now(std::move(n)), acceptor(std::move(a)) {}

  Executor ex;
  DialFunc dial;
  NowFunc now;
  std::atomic<std::int64_t> last{0};
  std::atomic<int> active{0};

  std::mutex mu;  // everything below
  bool closed = false;
  tcp::acceptor acceptor;
  std::vector<std::weak_ptr<Link>> conns;

  void accept_next() {
    accept_each(shared_from_this(), mu, closed, acceptor, ex, [this](tcp::socket s) {
      auto strand = s.get_executor();
      auto link = std::make_shared<Link>(std::move(s), strand);
      std::erase_if(conns, [](const auto& w) { return w.expired(); });
      conns.push_back(link);
      active.fetch_add(1);
      asio::co_spawn(strand, handle(link), asio::detached);
    });
  }

  Task<void> handle(std::shared_ptr<Link> l) {
    auto self = shared_from_this();
    co_await forward(l);
    l->close_both();
    last.store(ticks(now));
    active.fetch_sub(1);
  }

  Task<void> forward(std::shared_ptr<Link> l) {
    auto dialled = co_await dial_within(dial, kForwardDial);
    if (!dialled) co_return;
    {
      std::lock_guard lk(mu);
      if (closed) {
        (*dialled)->close();
        co_return;
      }
      l->dev = std::make_unique<ConnStream>(std::move(*dialled));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, client_to_device(l), asio::detached);
    asio::co_spawn(ex, device_to_client(l), asio::detached);
    co_await wait_ended(*l, 1);
    l->wake.expires_after(kSecondDirection);
    co_await wait_ended(*l, 2);
    l->close_both();
    // The copies hold the link until they have seen the close.
    l->wake.expires_at(Clock::time_point::max());
    co_await wait_ended(*l, 2);
  }

  void close() {
    std::vector<std::shared_ptr<Link>> open;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      ErrorCode ec;
      acceptor.close(ec);
      for (auto& w : conns) {
        if (auto l = w.lock()) open.push_back(std::move(l));
      }
      conns.clear();
    }
    for (auto& l : open) {
      asio::post(l->wake.get_executor(), [l] { l->close_both(); });
    }
  }
};

Result<std::shared_ptr<TCPForward>> TCPForward::start(Executor ex, std::string_view key, DialFunc dial, NowFunc now) {
  if (!dial) return fail("devproxy: missing dial or device");
  if (!now) now = [] { return Clock::now(); };
  auto ln = listen_stable(ex, "tcp|" + std::string(key), 48200);
  if (!ln) return fail(ln.error());
  const int port = ln->local_endpoint().port();
  auto impl = std::make_shared<Impl>(ex, std::move(dial), std::move(now), std::move(*ln));
  impl->last.store(ticks(impl->now));
  impl->accept_next();
  return std::shared_ptr<TCPForward>(new TCPForward(std::move(impl), port));
}

TCPForward::~TCPForward() = default;

Clock::duration TCPForward::idle() const {
  if (impl_->active.load() > 0) return Clock::duration::zero();
  return Clock::duration(ticks(impl_->now) - impl_->last.load());
}

void TCPForward::close() { impl_->close(); }

}  // namespace kb::devproxy
