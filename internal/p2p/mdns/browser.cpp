#include <algorithm>

#include "internal/p2p/mdns/detail/socket.hpp"
#include "internal/p2p/mdns/mdns.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p::mdns {

using detail::udp;

struct Browser::Impl : std::enable_shared_from_this<Impl> {
  struct Link {
    unsigned index = 0;
    bool v4 = false, v6 = false;
  };

  Impl(Executor ex, std::uint16_t p) : strand(asio::make_strand(ex)), port(p), heard(ex, 64) {}

  asio::strand<Executor> strand;
  std::uint16_t port;
  std::optional<udp::socket> sock4, sock6;
  std::vector<Link> links;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Packet)> heard;

  Task<void> receive_loop(udp::socket& sock) {
    auto self = shared_from_this();
    for (;;) {
      auto d = co_await detail::receive(sock);
      if (!d) co_return;
      auto m = decode(d->data);
      if (!m) continue;
      // A full queue drops the datagram, as a full socket buffer would.
      heard.try_send(boost::system::error_code{}, Packet{std::move(*m), d->from, d->ifindex});
    }
  }

  void close() {
    boost::system::error_code ec;
    if (sock4) sock4->close(ec);
    if (sock6) sock6->close(ec);
    heard.close();
  }
};

Result<std::unique_ptr<Browser>> Browser::open(Executor ex, std::vector<Interface> ifaces, std::uint16_t port) {
  auto impl = std::make_shared<Impl>(ex, port);
  Error last("mdns: no interface to browse on");
  if (auto s = detail::open_socket(impl->strand, false, port))
    impl->sock4.emplace(std::move(*s));
  else
    last = s.error();
  if (auto s = detail::open_socket(impl->strand, true, port)) impl->sock6.emplace(std::move(*s));
  for (const auto& iface : ifaces) {
    if (iface.index == 0) continue;
    Impl::Link l{iface.index};
    const bool has4 = std::any_of(iface.addrs.begin(), iface.addrs.end(), [](const auto& a) { return a.is_v4(); });
    if (impl->sock4 && has4) {
      auto ok = detail::join_group(*impl->sock4, false, iface.index);
      l.v4 = ok.has_value();
      if (!ok) last = ok.error();
    }
    if (impl->sock6) l.v6 = detail::join_group(*impl->sock6, true, iface.index).has_value();
    if (l.v4 || l.v6) impl->links.push_back(l);
  }
  if (impl->links.empty()) {
    impl->close();
    return fail(std::move(last));
  }
  if (impl->sock4) asio::co_spawn(impl->strand, impl->receive_loop(*impl->sock4), asio::detached);
  if (impl->sock6) asio::co_spawn(impl->strand, impl->receive_loop(*impl->sock6), asio::detached);
  return std::make_unique<Browser>(std::move(impl));
}

Browser::Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() { close(); }

void Browser::close() {
  asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

Result<void> Browser::query(const std::vector<Question>& questions, const std::vector<Record>& known) {
  Message m;
  m.questions = questions;
  m.answers = known;
  auto bytes = encode(m);
  if (!bytes) return std::unexpected(bytes.error());
  bool sent = false;
  Error last("mdns: query sent nowhere");
  for (const auto& l : impl_->links) {
    Result<void> ok4, ok6;
    if (l.v4) ok4 = detail::send_on(*impl_->sock4, l.index, detail::group_v4(impl_->port), *bytes);
    if (l.v6) ok6 = detail::send_on(*impl_->sock6, l.index, detail::group_v6(impl_->port, l.index), *bytes);
    sent = sent || (l.v4 && ok4) || (l.v6 && ok6);
    if (!ok4) last = ok4.error();
    if (!ok6) last = ok6.error();
  }
  if (!sent) return fail(std::move(last));
  return {};
}

Task<Result<Packet>> Browser::receive(Clock::time_point deadline) {
  auto next = [](std::shared_ptr<Impl> impl) -> Task<Result<Packet>> {
    auto [ec, p] = co_await impl->heard.async_receive(use_tuple);
    if (ec) co_return fail(Error::from_code("mdns: browser closed", ec));
    co_return std::move(p);
  };
  co_return co_await util::with_timeout(next(impl_), deadline - Clock::now(), ErrTimeout);
}

std::vector<ServiceEntry> collect_services(const std::vector<Message>& messages, const Name& service) {
  std::vector<const Record*> records;
  for (const auto& m : messages) {
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
      for (const auto& r : *section) records.push_back(&r);
    }
  }
  std::vector<ServiceEntry> out;
  auto find = [&](const Name& n) {
    return std::find_if(out.begin(), out.end(), [&](const ServiceEntry& e) { return e.name == n; });
  };
  for (const Record* r : records) {
    const auto* p = std::get_if<PtrData>(&r->data);
    if (r->type != rr::PTR || !p || !(r->name == service) || !p->target.is_child_of(service)) continue;
    auto it = find(p->target);
    if (it == out.end()) {
      ServiceEntry e;
      e.instance = p->target.labels().front();
      e.name = p->target;
      out.push_back(std::move(e));
      it = out.end() - 1;
    }
    it->goodbye = r->ttl == 0;
  }
  for (const Record* r : records) {
    auto it = find(r->name);
    if (it == out.end()) continue;
    if (const auto* s = std::get_if<SrvData>(&r->data); s && r->type == rr::SRV) {
      it->host = s->target;
      it->port = s->port;
    } else if (const auto* t = std::get_if<TxtData>(&r->data); t && r->type == rr::TXT) {
      it->txt = t->strings;
    }
  }
  for (const Record* r : records) {
    asio::ip::address a;
    if (const auto* v4 = std::get_if<AData>(&r->data); v4 && r->type == rr::A)
      a = asio::ip::address_v4(v4->addr);
    else if (const auto* v6 = std::get_if<AaaaData>(&r->data); v6 && r->type == rr::AAAA) {
      a = asio::ip::address_v6(v6->addr);
    } else {
      continue;
    }
    for (auto& e : out) {
      if (!e.host.empty() && e.host == r->name && std::find(e.addrs.begin(), e.addrs.end(), a) == e.addrs.end()) {
        e.addrs.push_back(a);
      }
    }
  }
  return out;
}

Task<Result<std::vector<ServiceEntry>>> browse(Executor ex, std::vector<Interface> ifaces, Name service,
                                               Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  auto b = Browser::open(ex, std::move(ifaces));
  if (!b) co_return std::unexpected(b.error());
  const std::vector<Question> questions{{service, rr::PTR, kClassIn, false}};
  if (auto ok = (*b)->query(questions); !ok) co_return std::unexpected(ok.error());
  std::vector<Message> heard;
  for (;;) {
    auto p = co_await (*b)->receive(deadline);
    if (!p) break;
    heard.push_back(std::move(p->message));
  }
  co_return collect_services(heard, service);
}

Task<Result<std::vector<std::vector<ServiceEntry>>>> browse_all(Executor ex, std::vector<Interface> ifaces,
                                                                std::vector<Name> services, Clock::time_point deadline,
                                                                std::uint16_t port) {
  auto b = Browser::open(ex, std::move(ifaces), port);
  if (!b) co_return std::unexpected(b.error());
  std::vector<Question> questions;
  for (const auto& s : services) questions.push_back({s, rr::PTR, kClassIn, false});
  // A query that cannot be sent now may still go out at the next round.
  (void)(*b)->query(questions);
  const Clock::time_point start = Clock::now();
  std::vector<Clock::time_point> rounds = {start + std::chrono::seconds(1), start + std::chrono::seconds(3)};
  std::vector<Message> heard;
  for (;;) {
    const bool again = !rounds.empty() && rounds.front() < deadline;
    auto p = co_await (*b)->receive(again ? rounds.front() : deadline);
    if (p) {
      if (heard.size() < kMaxBrowseMessages) heard.push_back(std::move(p->message));
      continue;
    }
    if (!again || Clock::now() < rounds.front()) break;  // the deadline, a cancellation or a closed browser
    rounds.erase(rounds.begin());
    (void)(*b)->query(questions);
  }
  (*b)->close();
  std::vector<std::vector<ServiceEntry>> out;
  for (const auto& s : services) out.push_back(collect_services(heard, s));
  co_return out;
}

}  // namespace kb::p2p::mdns
