// The one-frame exchanges of the share client, the thumbnail and file-body reads, the
// answer decoders, and the two local helpers (destination names and connection paths).
#include "internal/node/shares/client/share_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/node/context.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/shares/fields.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

namespace {

constexpr std::size_t kAnswerBuffer = 4096;

// A failure seen after a cancel is reported as the cancel.
Error client_failure(util::Cancel* c, Error e) { return c && c->cancelled() ? util::Cancel::error() : std::move(e); }

Result<void> decode_texts(const util::Json& j, std::initializer_list<std::pair<std::string_view, std::string*>> rows) {
  for (const auto& [key, out] : rows) {
    if (auto ok = json_text(j, key, *out); !ok) return ok;
  }
  return {};
}
Result<void> decode_ints(const util::Json& j, std::initializer_list<std::pair<std::string_view, std::int64_t*>> rows) {
  for (const auto& [key, out] : rows) {
    if (auto ok = json_int(j, key, *out); !ok) return ok;
  }
  return {};
}

// A member that must be an object when present.
Result<void> require_object(const util::Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return fail(util::sprintf("cannot decode %s from %s", what, j.type_name()));
}

template <class T, class F>
Result<void> decode_list(const util::Json& j, std::string_view key, std::vector<T>& out, F item) {
  const auto* v = json_field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(util::sprintf("%s: not a list", key));
  for (const auto& x : *v) {
    auto got = item(x);
    if (!got) return fail(got.error());
    out.push_back(std::move(*got));
  }
  return {};
}

// A decoder that stores what `f` decodes in `out`.
template <class T, class F>
ShareClient::Decode decode_into(T& out, F f) {
  return [&out, f](const util::Json& j) -> Result<void> {
    auto got = f(j);
    if (!got) return fail(got.error());
    out = std::move(*got);
    return {};
  };
}

Result<std::string> decode_text_item(const util::Json& x) {
  if (!x.is_string()) return fail("list item: not a text");
  return x.get<std::string>();
}

Result<std::int64_t> decode_int_item(const util::Json& x) {
  std::int64_t n = 0;
  const util::Json wrap{{"v", x}};
  if (x.is_null()) return n;
  if (auto ok = json_int(wrap, "v", n); !ok) return fail("list item: not an integer");
  return n;
}

// The refusal in an answer frame: an object (or null) whose "ok" is not true. A frame
// whose members have other types is no refusal and is left to the record's decoder.
std::optional<ShareError> refusal_of(const util::Json& j) {
  if (!j.is_object() && !j.is_null()) return std::nullopt;
  bool ok = false;
  ShareError e;
  if (!json_bool(j, "ok", ok) || !json_text(j, "err", e.code) || !json_text(j, "msg", e.msg)) return std::nullopt;
  if (ok) return std::nullopt;
  return e;
}

bool is_private_ip(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_private_ip(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return (b[0] & 0xfe) == 0xfc || v6.is_link_local();
}

}  // namespace

// ---- decoders ----

Result<HostInfo> decode_host_info(const util::Json& j) {
  HostInfo h;
  if (auto ok = require_object(j, "info"); !ok) return fail(ok.error());
  if (auto ok = decode_texts(j, {{"name", &h.name}, {"role", &h.role}, {"app", &h.app}}); !ok) return fail(ok.error());
  if (auto ok = decode_ints(j, {{"rev", &h.rev}, {"max_upload", &h.max_upload}, {"free_bytes", &h.free_bytes}}); !ok) {
    return fail(ok.error());
  }
  if (auto ok = decode_list(j, "protocols", h.protocols, decode_text_item); !ok) return fail(ok.error());
  if (auto ok = decode_list(j, "caps", h.caps, decode_text_item); !ok) return fail(ok.error());
  return h;
}

Result<ShareInfo> decode_share_info(const util::Json& j) {
  ShareInfo s;
  if (auto ok = require_object(j, "share"); !ok) return fail(ok.error());
  if (auto ok = decode_texts(j, {{"id", &s.id},
                                 {"name", &s.name},
                                 {"kind", &s.kind},
                                 {"subtype", &s.subtype},
                                 {"perm", &s.perm},
                                 {"state", &s.state},
                                 {"snap", &s.snap},
                                 {"rtsp", &s.rtsp},
                                 {"ctl", &s.ctl}});
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = decode_ints(j, {{"web", &s.web}, {"items", &s.items}, {"bytes", &s.bytes}}); !ok)
    return fail(ok.error());
  if (auto ok = json_bool(j, "tls", s.tls); !ok) return fail(ok.error());
  if (auto ok = decode_list(j, "ports", s.ports, decode_int_item); !ok) return fail(ok.error());
  return s;
}

Result<LsAnswer> decode_ls(const util::Json& j) {
  LsAnswer a;
  if (auto ok = require_object(j, "listing"); !ok) return fail(ok.error());
  if (auto ok = json_text(j, "next", a.next); !ok) return fail(ok.error());
  if (auto ok = json_int(j, "total", a.total); !ok) return fail(ok.error());
  auto entry = [](const util::Json& x) -> Result<Entry> {
    Entry e;
    if (auto ok = require_object(x, "entry"); !ok) return fail(ok.error());
    if (auto ok = decode_texts(x, {{"n", &e.n}, {"t", &e.t}, {"mime", &e.mime}}); !ok) return fail(ok.error());
    if (auto ok = decode_ints(x, {{"sz", &e.sz}, {"mt", &e.mt}, {"cnt", &e.cnt}}); !ok) return fail(ok.error());
    if (auto ok = json_bool(x, "th", e.th); !ok) return fail(ok.error());
    return e;
  };
  if (auto ok = decode_list(j, "entries", a.entries, entry); !ok) return fail(ok.error());
  return a;
}

Result<GetHeader> decode_get_header(const util::Json& j) {
  GetHeader h;
  if (auto ok = require_object(j, "file header"); !ok) return fail(ok.error());
  if (auto ok = decode_texts(j, {{"etag", &h.etag}, {"mime", &h.mime}}); !ok) return fail(ok.error());
  if (auto ok = decode_ints(j, {{"size", &h.size}, {"mt", &h.mt}, {"offset", &h.offset}, {"length", &h.length}}); !ok) {
    return fail(ok.error());
  }
  return h;
}

// ---- the file body ----

StreamBody::StreamBody(std::shared_ptr<p2p::MuxedStream> s, std::unique_ptr<BufReader> r, std::int64_t length,
                       Clock::duration idle)
    : s_(std::move(s)), r_(std::move(r)), left_(std::max<std::int64_t>(length, 0)), idle_(idle) {}

StreamBody::~StreamBody() {
  if (!closed_) s_->reset();
}

Task<Result<std::size_t>> StreamBody::read_some(std::span<std::uint8_t> buf) {
  if (left_ == 0) co_return fail(p2p::ErrEof);
  s_->set_read_deadline(Clock::now() + idle_);
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
  auto n = co_await r_->read_some(buf.first(want));
  if (n) left_ -= static_cast<std::int64_t>(*n);
  co_return n;
}

Task<void> StreamBody::close() {
  if (closed_) co_return;
  closed_ = true;
  co_await s_->close();
}

// ---- exchanges ----

Task<Result<Exchange>> ShareClient::request(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string_view protocol,
                                            const util::Json& req, Decode decode) {
  if (c && c->cancelled()) co_return fail(util::Cancel::error());
  auto opened = co_await node_.open(peer, std::move(addrs), std::string(protocol));
  if (!opened) {
    if (is_protocol_unsupported(opened.error())) co_return fail(ErrOldShareHost);
    // A home that could not be reached stays one, however long the caller waited for it.
    if (opened.error().is(ErrConnectFailed)) co_return fail(opened.error());
    co_return fail(client_failure(c, opened.error()));
  }
  std::shared_ptr<p2p::MuxedStream> s = *opened;
  util::OnCancel stop(c, [s] { s->reset(); });
  s->set_deadline(Clock::now() + node_.opt().header_timeout);
  if (auto w = co_await write_frame(*s, req); !w) {
    s->reset();
    if (is_protocol_unsupported(w.error())) co_return fail(ErrOldShareHost);
    co_return fail(client_failure(c, w.error()));
  }
  auto r = std::make_unique<BufReader>(*s, kAnswerBuffer);
  auto frame = co_await read_frame(*r);
  if (!frame) {
    s->reset();
    if (is_protocol_unsupported(frame.error())) co_return fail(ErrOldShareHost);
    co_return fail(client_failure(c, util::errorf("read answer: %w", frame.error())));
  }
  if (auto refused = refusal_of(*frame)) {
    co_await s->close();
    co_return fail(refused->to_error());
  }
  if (decode) {
    if (auto ok = decode(*frame); !ok) {
      s->reset();
      co_return fail(ok.error());
    }
  }
  co_return Exchange{std::move(s), std::move(r)};
}

Task<Result<void>> ShareClient::simple(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string_view protocol,
                                       util::Json req, Decode decode) {
  auto ex = co_await request(c, peer, std::move(addrs), protocol, req, std::move(decode));
  if (!ex) co_return fail(ex.error());
  co_await ex->s->close();
  co_return Result<void>{};
}

Task<Result<void>> ShareClient::exchange(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string_view protocol,
                                         util::Json req, Decode decode) {
  std::function<Task<Result<void>>()> op = [&]() { return simple(c, peer, addrs, protocol, req, decode); };
  co_return co_await node_.retry_stale(peer, op);
}

Task<Result<HostInfo>> ShareClient::info(util::Cancel* c, p2p::PeerId peer, Addrs addrs) {
  HostInfo out;
  const util::Json req{{"op", "info"}};
  auto r = co_await exchange(c, peer, std::move(addrs), proto::Info, req, decode_into(out, decode_host_info));
  if (!r) co_return fail(r.error());
  co_return out;
}

Task<Result<std::pair<std::int64_t, std::vector<ShareInfo>>>> ShareClient::remote_shares(util::Cancel* c,
                                                                                         p2p::PeerId peer,
                                                                                         Addrs addrs) {
  std::pair<std::int64_t, std::vector<ShareInfo>> out;
  const util::Json req{{"op", "shares"}};
  auto decode = [&out](const util::Json& j) -> Result<void> {
    out = {};
    if (auto ok = require_object(j, "shares"); !ok) return ok;
    if (auto ok = json_int(j, "rev", out.first); !ok) return ok;
    return decode_list(j, "shares", out.second, decode_share_info);
  };
  auto r = co_await exchange(c, peer, std::move(addrs), proto::Share, req, decode);
  if (!r) co_return fail(r.error());
  co_return out;
}

Task<Result<LsAnswer>> ShareClient::ls(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string share,
                                       std::string path, std::string cursor, std::int64_t limit, std::string sort,
                                       std::string q) {
  LsAnswer out;
  util::Json req{{"op", "ls"}, {"share", share}, {"path", path}, {"cursor", cursor}, {"limit", limit}, {"sort", sort}};
  if (!q.empty()) req["q"] = q;
  auto r = co_await exchange(c, peer, std::move(addrs), proto::Share, req, decode_into(out, decode_ls));
  if (!r) co_return fail(r.error());
  co_return out;
}

Task<Result<std::string>> ShareClient::mkdir(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string share,
                                             std::string dir, std::string name) {
  std::string out;
  const util::Json req{{"op", "mkdir"}, {"share", share}, {"dir", dir}, {"name", name}};
  auto decode = [&out](const util::Json& j) -> Result<void> {
    if (auto ok = require_object(j, "mkdir answer"); !ok) return ok;
    return json_text(j, "final_name", out);
  };
  auto r = co_await exchange(c, peer, std::move(addrs), proto::Share, req, decode);
  if (!r) co_return fail(r.error());
  co_return out;
}

Task<Result<std::string>> ShareClient::thumb(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::int64_t max,
                                             std::string share, std::string path) {
  std::string out;
  const util::Json req{{"op", "thumb"}, {"share", share}, {"path", path}, {"max", max}};
  std::function<Task<Result<void>>()> op = [&]() -> Task<Result<void>> {
    std::int64_t size = 0;
    auto decode = [&size](const util::Json& j) -> Result<void> {
      if (auto ok = require_object(j, "thumbnail answer"); !ok) return ok;
      return json_int(j, "size", size);
    };
    auto ex = co_await request(c, peer, addrs, proto::Share, req, decode);
    if (!ex) co_return fail(ex.error());
    std::shared_ptr<p2p::MuxedStream> s = ex->s;
    util::OnCancel stop(c, [s] { s->reset(); });
    if (size < 1 || size > kMaxThumbBytes) {
      co_await s->close();
      co_return fail(util::sprintf("bad thumbnail size %d", size));
    }
    s->set_read_deadline(Clock::now() + times_.thumb_read);
    std::string jpeg(static_cast<std::size_t>(size), '\0');
    auto read = co_await ex->r->read_full({reinterpret_cast<std::uint8_t*>(jpeg.data()), jpeg.size()});
    co_await s->close();
    if (!read) co_return fail(client_failure(c, read.error()));
    out = std::move(jpeg);
    co_return Result<void>{};
  };
  auto r = co_await node_.retry_stale(peer, op);
  if (!r) co_return fail(r.error());
  co_return out;
}

Task<Result<std::pair<GetHeader, std::unique_ptr<StreamBody>>>> ShareClient::get_stream(
    util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::int64_t offset, std::string share, std::string path) {
  GetHeader head;
  std::unique_ptr<StreamBody> body;
  const util::Json req{{"op", "get"}, {"share", share}, {"path", path}, {"offset", offset}, {"length", nullptr}};
  std::function<Task<Result<void>>()> op = [&]() -> Task<Result<void>> {
    auto ex = co_await request(c, peer, addrs, proto::Share, req, decode_into(head, decode_get_header));
    if (!ex) co_return fail(ex.error());
    if (auto ok = node_.check_relay_limit(*ex->s, head.length); !ok) {
      ex->s->reset();
      co_return fail(ok.error());
    }
    ex->s->set_deadline(Clock::time_point::max());
    body = std::make_unique<StreamBody>(ex->s, std::move(ex->r), head.length, node_.opt().idle_timeout);
    co_return Result<void>{};
  };
  auto r = co_await node_.retry_stale(peer, op);
  if (!r) co_return fail(r.error());
  co_return std::make_pair(std::move(head), std::move(body));
}

// ---- local helpers ----

std::filesystem::path unique_dest(const std::filesystem::path& folder, std::string_view name) {
  const std::string clean = sanitize_file_name(name);
  std::string base = clean, ext;
  if (const auto dot = clean.rfind('.');
      dot != std::string::npos && clean.find_first_of("/\\", dot) == std::string::npos) {
    base = clean.substr(0, dot);
    ext = clean.substr(dot);
  }
  // Takes the candidate when neither it nor its ".part" exists, by creating the ".part".
  auto reserve = [](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return false;
    const std::string part = p.native() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  for (int i = 0; i <= 9999; ++i) {
    const std::string candidate = i == 0 ? clean : util::sprintf("%s (%d)%s", base, i, ext);
    auto p = folder / candidate;
    if (reserve(p)) return p;
  }
  auto last = folder / util::sprintf("%s-%d%s", base, static_cast<std::int64_t>(::time(nullptr)), ext);
  (void)reserve(last);
  return last;
}

ConnPath conn_path_of(const p2p::Multiaddr& remote, std::optional<std::chrono::nanoseconds> latency) {
  ConnPath out;
  const std::string text = remote.to_string();
  if (text.find("/p2p-circuit") != std::string::npos) {
    out.path = "relay";
  } else {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
      const auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    out.path = "direct";
    if (parts.size() >= 3) {
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address(std::string(parts[2]), ec);
      if (!ec && is_private_ip(ip)) out.path = "lan";
      out.ipv6 = parts[1] == "ip6";
    }
  }
  if (latency && latency->count() > 0) {
    out.rtt_ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count());
  }
  return out;
}

ConnPath ShareClient::conn_info(const std::string& peer) const {
  auto id = p2p::PeerId::parse(peer);
  if (!id) return {};
  auto host = node_.current_host();
  if (!host) return {};
  const auto conns = host->connections(*id);
  if (conns.empty()) return {};
  return conn_path_of(conns.front().remote_addr, host->peerstore().latency(*id));
}

}  // namespace kb::node
