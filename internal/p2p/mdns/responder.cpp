#include <algorithm>
#include <mutex>
#include <random>

#include "internal/p2p/mdns/detail/socket.hpp"
#include "internal/p2p/mdns/mdns.hpp"
#include "internal/util/text/format.hpp"

namespace kb::p2p::mdns {
namespace {

using detail::udp;

// Records that name a host live 120 s, the others 75 minutes (the usual mDNS times).
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
constexpr std::uint32_t kLegacyTtl = 10;
constexpr int kMaxRenames = 32;

// A host label from the instance name: letters, digits and "-" only.
std::string host_label_from(std::string_view instance) {
  std::string out;
  for (char c : instance) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ok)
      out.push_back(c);
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 50) out.resize(50);
  return out.empty() ? "host" : out;
}

bool same_record(const Record& a, const Record& b) { return a.type == b.type && a.name == b.name && a.data == b.data; }

void add_unique(std::vector<Record>& to, const std::vector<Record>& also, const Record& r) {
  auto same = [&](const Record& x) { return same_record(x, r); };
  if (std::none_of(to.begin(), to.end(), same) && std::none_of(also.begin(), also.end(), same)) to.push_back(r);
}

bool is_ours(const std::vector<asio::ip::address>& ours, const RecordData& d) {
  for (const auto& a : ours) {
    if (a.is_v4() && std::holds_alternative<AData>(d) && std::get<AData>(d).addr == a.to_v4().to_bytes()) return true;
    if (a.is_v6() && std::holds_alternative<AaaaData>(d) && std::get<AaaaData>(d).addr == a.to_v6().to_bytes()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<QueryAnswer> answer_query(const Message& q, const OwnRecords& own, bool legacy) {
  std::vector<Record> answers, extra;
  bool shared = false;
  auto own_addrs = [&](bool want4, bool want6) {
    std::vector<Record> out;
    for (const auto& r : own.addrs) {
      if ((r.type == rr::A && want4) || (r.type == rr::AAAA && want6)) out.push_back(r);
    }
    return out;
  };
  for (const auto& question : q.questions) {
    if (question.qclass != kClassIn && question.qclass != rr::ANY) continue;
    const auto t = question.type;
    const bool any = t == rr::ANY;
    if (question.name == own.service && (t == rr::PTR || any)) {
      add_unique(answers, {}, own.ptr);
      shared = true;
      for (const auto& r : {own.srv, own.txt}) add_unique(extra, answers, r);
      for (const auto& r : own.addrs) add_unique(extra, answers, r);
    }
    if (question.name == own.meta && (t == rr::PTR || any)) {
      add_unique(answers, {}, own.meta_ptr);
      shared = true;
    }
    if (question.name == own.instance) {
      if (t == rr::SRV || any) {
        add_unique(answers, {}, own.srv);
        for (const auto& r : own.addrs) add_unique(extra, answers, r);
      }
      if (t == rr::TXT || any) add_unique(answers, {}, own.txt);
    }
    if (question.name == own.host) {
      for (const auto& r : own_addrs(t == rr::A || any, t == rr::AAAA || any)) add_unique(answers, {}, r);
    }
  }
  // Known answers: the asker already holds these for at least half their life.
  std::erase_if(answers, [&](const Record& r) {
    return std::any_of(q.answers.begin(), q.answers.end(),
                       [&](const Record& k) { return same_record(k, r) && k.ttl >= r.ttl / 2; });
  });
  std::erase_if(extra, [&](const Record& r) {
    return std::any_of(answers.begin(), answers.end(), [&](const Record& a) { return same_record(a, r); });
  });
  if (answers.empty()) return std::nullopt;

  QueryAnswer out;
  out.shared = shared;
  Message& m = out.reply;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(extra);
  if (legacy) {
    // A plain DNS client asking from its own port: answer it alone, as DNS does.
    m.id = q.id;
    m.questions = q.questions;
    for (auto* section : {&m.answers, &m.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
    }
  }
  out.unicast = legacy || std::all_of(q.questions.begin(), q.questions.end(),
                                      [](const Question& x) { return x.unicast_response; });
  return out;
}

struct Responder::Impl : std::enable_shared_from_this<Impl> {
  struct Link {
    Interface iface;
    bool v4 = false, v6 = false;
  };

  Impl(Executor ex, ServiceInfo i, ResponderOptions o)
      : strand(asio::make_strand(ex)),
        info(std::move(i)),
        opt(o),
        timer(strand),
        closed(ex, 0),
        rng(std::random_device{}()) {}

  asio::strand<Executor> strand;
  ServiceInfo info;
  ResponderOptions opt;
  std::vector<Link> links;
  std::optional<udp::socket> sock4, sock6;
  Name service, meta, domain, instance_name, host_name;
  std::string base_instance, base_host;
  asio::steady_timer timer;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> closed;
  std::mt19937 rng;
  // On the strand:
  bool stopping = false, probing = true, conflict = false, sent_announcement = false;
  // For the getters:
  mutable std::mutex mu;
  std::string instance_copy;
  bool announced_copy = false;

  Result<void> set_names(std::string_view instance, std::string_view host) {
    if (instance.empty() || instance.size() > 63) return fail("mdns: bad instance name");
    instance_name = Name::join(instance, service);
    host_name = Name::join(host, domain);
    if (instance_name.wire_size() > 255 || host_name.wire_size() > 255) return fail("mdns: name too long");
    std::lock_guard lock(mu);
    instance_copy = std::string(instance);
    return {};
  }

  void rename(int n) {
    const std::string suffix = util::sprintf(" (%d)", n);
    std::string inst = base_instance.substr(0, 63 - suffix.size());
    (void)set_names(inst + suffix, util::sprintf("%s-%d", base_host, n));
  }

  // ---- records ----

  Record ptr() const { return {service, rr::PTR, kClassIn, false, kOtherTtl, PtrData{instance_name}}; }
  Record meta_ptr() const { return {meta, rr::PTR, kClassIn, false, kOtherTtl, PtrData{service}}; }
  Record srv() const { return {instance_name, rr::SRV, kClassIn, true, kHostTtl, SrvData{0, 0, info.port, host_name}}; }
  Record txt() const { return {instance_name, rr::TXT, kClassIn, true, kOtherTtl, TxtData{info.txt}}; }
  std::vector<Record> addrs(const Interface& i, bool want4 = true, bool want6 = true) const {
    std::vector<Record> out;
    for (const auto& a : i.addrs) {
      if (a.is_v4() && want4) out.push_back({host_name, rr::A, kClassIn, true, kHostTtl, AData{a.to_v4().to_bytes()}});
      if (a.is_v6() && want6) {
        out.push_back({host_name, rr::AAAA, kClassIn, true, kHostTtl, AaaaData{a.to_v6().to_bytes()}});
      }
    }
    return out;
  }
  std::vector<Record> all(const Interface& i) const {
    std::vector<Record> out{ptr(), srv(), txt()};
    auto a = addrs(i);
    out.insert(out.end(), a.begin(), a.end());
    return out;
  }

  // ---- sending ----

  void send(const Link& l, const Message& m, bool v4, bool v6) {
    auto bytes = encode(m);
    if (!bytes) return;
    if (v4 && l.v4) (void)detail::send_on(*sock4, l.iface.index, detail::group_v4(opt.port), *bytes);
    if (v6 && l.v6) (void)detail::send_on(*sock6, l.iface.index, detail::group_v6(opt.port, l.iface.index), *bytes);
  }

  void send_probe() {
    for (const auto& l : links) {
      // Probes ask for multicast answers: other sockets of this machine share the mDNS
      // port, and the kernel would hand a unicast answer to any one of them.
      Message m;
      m.questions = {{instance_name, rr::ANY, kClassIn, false}, {host_name, rr::ANY, kClassIn, false}};
      m.authorities = {srv(), txt()};
      auto a = addrs(l.iface);
      m.authorities.insert(m.authorities.end(), a.begin(), a.end());
      send(l, m, true, true);
    }
  }

  void send_all(std::uint32_t ttl_override, bool use_override) {
    for (const auto& l : links) {
      Message m;
      m.flags = kFlagResponse | kFlagAuthoritative;
      m.answers = all(l.iface);
      if (use_override) {
        for (auto& r : m.answers) r.ttl = ttl_override;
      }
      send(l, m, true, true);
    }
  }

  // ---- the life of the registration ----

  Task<bool> wait(Clock::duration d) {
    timer.expires_after(d);
    auto [ec] = co_await timer.async_wait(use_tuple);
    co_return !ec && !stopping;
  }

  Task<void> run() {
    auto self = shared_from_this();
    // A random start within 250 ms keeps the probes of responders that start together apart.
    std::uniform_int_distribution<int> start_ms(0, 250);
    if (!co_await wait(std::chrono::milliseconds(start_ms(rng)))) co_return;
    for (int round = 0;; ++round) {
      conflict = false;
      for (int i = 0; i < 3 && !conflict; ++i) {
        send_probe();
        if (!co_await wait(opt.probe_interval)) co_return;
      }
      if (!conflict) break;
      if (round == kMaxRenames) {
        begin_shutdown();
        co_return;
      }
      rename(round + 2);
    }
    probing = false;
    {
      std::lock_guard lock(mu);
      announced_copy = true;
    }
    for (int i = 0; i < opt.announcements; ++i) {
      send_all(0, false);
      sent_announcement = true;
      if (i + 1 < opt.announcements && !co_await wait(opt.announce_interval)) co_return;
    }
  }

  Task<void> receive_loop(udp::socket& sock) {
    auto self = shared_from_this();
    for (;;) {
      auto d = co_await detail::receive(sock);
      if (!d || stopping) co_return;
      auto m = decode(d->data);
      if (!m) continue;
      if (m->is_response()) {
        if (probing) check_conflict(*m);
      } else if (!probing) {
        answer(*m, *d, sock);
      }
    }
  }

  // Another responder answering for our names with other data owns them.
  void check_conflict(const Message& m) {
    std::vector<asio::ip::address> ours;
    for (const auto& l : links) ours.insert(ours.end(), l.iface.addrs.begin(), l.iface.addrs.end());
    const Record my_srv = srv(), my_txt = txt();
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        if (r.name == instance_name) {
          if ((r.type == rr::SRV && r.data != my_srv.data) || (r.type == rr::TXT && r.data != my_txt.data)) {
            conflict = true;
          }
        } else if (r.name == host_name && (r.type == rr::A || r.type == rr::AAAA) && !is_ours(ours, r.data)) {
          conflict = true;
        }
      }
    }
  }

  void answer(const Message& q, const detail::Datagram& d, udp::socket& sock) {
    auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.iface.index == d.ifindex; });
    if (link == links.end()) return;
    const bool legacy = d.from.port() != opt.port;
    auto a = answer_query(
        q, {service, meta, instance_name, host_name, ptr(), meta_ptr(), srv(), txt(), addrs(link->iface)}, legacy);
    if (!a) return;
    if (a->unicast) {
      if (auto bytes = encode(a->reply)) (void)detail::send_on(sock, d.ifindex, d.from, *bytes);
      return;
    }
    const bool v4 = d.from.address().is_v4();
    if (!a->shared) {
      send(*link, a->reply, v4, !v4);
      return;
    }
    // Answers that other responders may give too go out 20 to 120 ms later.
    std::uniform_int_distribution<int> delay_ms(20, 120);
    asio::co_spawn(strand,
                   delayed_send(link->iface.index, std::move(a->reply), v4, std::chrono::milliseconds(delay_ms(rng))),
                   asio::detached);
  }

  Task<void> delayed_send(unsigned ifindex, Message m, bool v4, Clock::duration delay) {
    auto self = shared_from_this();
    asio::steady_timer t(strand, delay);
    co_await t.async_wait(use_tuple);
    if (stopping) co_return;
    for (const auto& l : links) {
      if (l.iface.index == ifindex) send(l, m, v4, !v4);
    }
  }

  void begin_shutdown() {
    if (stopping) return;
    stopping = true;
    timer.cancel();
    if (sent_announcement) send_all(0, true);
    boost::system::error_code ec;
    if (sock4) sock4->close(ec);
    if (sock6) sock6->close(ec);
    closed.close();
  }
};

Result<std::shared_ptr<Responder>> Responder::start(Executor ex, ServiceInfo info, std::vector<Interface> ifaces,
                                                    ResponderOptions opt) {
  auto impl = std::make_shared<Impl>(ex, std::move(info), opt);
  auto service = Name::parse(impl->info.service + "." + impl->info.domain);
  auto domain = Name::parse(impl->info.domain);
  auto meta = Name::parse("_services._dns-sd._udp." + impl->info.domain);
  if (!service || !domain || !meta || domain->empty()) return fail("mdns: bad service name");
  impl->service = *service;
  impl->domain = *domain;
  impl->meta = *meta;
  impl->base_instance = impl->info.instance;
  impl->base_host = impl->info.host.empty() ? host_label_from(impl->info.instance) : impl->info.host;
  if (auto ok = impl->set_names(impl->base_instance, impl->base_host); !ok) return std::unexpected(ok.error());
  for (const auto& t : impl->info.txt) {
    if (t.size() > 255) return fail("mdns: TXT string over 255 bytes");
  }

  Error last("mdns: no interface to advertise on");
  if (auto s = detail::open_socket(impl->strand, false, opt.port))
    impl->sock4.emplace(std::move(*s));
  else
    last = s.error();
  if (auto s = detail::open_socket(impl->strand, true, opt.port)) impl->sock6.emplace(std::move(*s));
  for (auto& iface : ifaces) {
    if (iface.index == 0) continue;
    Impl::Link l{iface};
    const bool has4 = std::any_of(iface.addrs.begin(), iface.addrs.end(), [](const auto& a) { return a.is_v4(); });
    if (impl->sock4 && has4) {
      auto ok = detail::join_group(*impl->sock4, false, iface.index);
      l.v4 = ok.has_value();
      if (!ok) last = ok.error();
    }
    if (impl->sock6) l.v6 = detail::join_group(*impl->sock6, true, iface.index).has_value();
    if (l.v4 || l.v6) impl->links.push_back(std::move(l));
  }
  if (impl->links.empty()) return fail(std::move(last));

  asio::co_spawn(impl->strand, impl->run(), asio::detached);
  if (impl->sock4) asio::co_spawn(impl->strand, impl->receive_loop(*impl->sock4), asio::detached);
  if (impl->sock6) asio::co_spawn(impl->strand, impl->receive_loop(*impl->sock6), asio::detached);
  return std::make_shared<Responder>(std::move(impl));
}

Responder::Responder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { shutdown(); }

void Responder::shutdown() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_shutdown(); });
}

Task<void> Responder::wait_closed() { co_await impl_->closed.async_receive(use_tuple); }

std::string Responder::instance() const {
  std::lock_guard lock(impl_->mu);
  return impl_->instance_copy;
}

bool Responder::announced() const {
  std::lock_guard lock(impl_->mu);
  return impl_->announced_copy;
}

}  // namespace kb::p2p::mdns
