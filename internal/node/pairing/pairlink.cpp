#include "internal/node/pairing/pairlink.hpp"

#include <algorithm>
#include <optional>
#include <ranges>

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "internal/node/errors.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::node {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kWhite = " \t\r\n\v\f";

// In a query, "+" stands for a blank both ways.
const urls::encoding_opts kPlusIsBlank{true};

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

std::string_view before_p2p(std::string_view s) { return s.substr(0, s.find("/p2p/")); }

// Percent-decoding of a text that may hold any byte, "%" only before two hex digits.
std::optional<std::string> decode(std::string_view s) {
  auto pct = urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  return pct->decode();
}

// The parts of "scheme:…" that a pairing link uses.
struct LinkParts {
  std::string host;    // after "//", without user information and port
  std::string path;    // decoded
  std::string opaque;  // the text after the scheme when it does not start with "/"
  std::string query;   // raw, after the first "?"
};

// Lays a URL out as RFC 3986 does, read as loosely as links pasted from mail or chat
// need: the user part ends at the last "@", and host and path may hold any byte but
// controls (Boost.URL's parser would refuse such a link whole). The errors name the
// fault only, never the text, since the link carries the one-time code.
Result<LinkParts> parse_link(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  LinkParts p;
  std::string_view rest = s.substr(s.find(':') + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    p.opaque = std::string(rest);
    return p;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.starts_with("[")) {
      if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return fail("invalid port after host");
        }
        host = host.substr(0, colon);
      }
    }
    auto decoded = decode(host);
    if (!decoded) return fail("invalid URL escape in host");
    p.host = std::move(*decoded);
  }
  auto path = decode(rest);
  if (!path) return fail("invalid URL escape in path");
  p.path = std::move(*path);
  return p;
}

// The query's parameters in order, "+" read as a blank. Each pair is read on its own:
// one that does not decode, or that holds a ";", is passed over without costing the
// others (a URL parser refuses the whole query for it), and bytes a pasted link may
// carry unescaped (blanks, non-ASCII) are taken as they are.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto piece : std::views::split(q, '&')) {
    const std::string_view pair(piece.begin(), piece.end());
    if (pair.empty() || pair.contains(';')) continue;
    const auto eq = pair.find('=');
    const auto key = urls::make_pct_string_view(pair.substr(0, eq));
    const auto value = urls::make_pct_string_view(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value) out.emplace_back(key->decode(kPlusIsBlank), value->decode(kPlusIsBlank));
  }
  return out;
}

std::vector<std::string> values(const std::vector<std::pair<std::string, std::string>>& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// "pair" matches in lower case only; the scheme is the one part read in any case.
bool is_pair_link(const LinkParts& p) {
  return p.host == "pair" || p.opaque.starts_with("pair") || p.path.starts_with("pair");
}

Result<PairInput> parse_link_input(std::string_view input) {
  auto parts = parse_link(input);
  if (!parts) return fail(Error::wrap("invalid pairing link: " + parts.error().message(), parts.error()));
  if (!is_pair_link(*parts)) return fail("not a fernhold://pair link");
  const auto query = parse_query(parts->query);

  PairInput out;
  const auto ids = values(query, "id");
  auto home = p2p::PeerId::parse(ids.empty() ? std::string_view{} : std::string_view(ids.front()));
  if (!home) return fail(invalid_peer_id(home.error()));
  out.id = home->to_base58();

  const auto codes = values(query, "t");
  out.code = util::ascii_lower(trim(codes.empty() ? std::string_view{} : std::string_view(codes.front())));
  if (out.code.size() > kLinkMaxCode || out.code.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("invalid code");
  }

  const auto relays = values(query, "r");
  for (std::size_t i = 0; i < relays.size() && i < kLinkMaxRelays; ++i) {
    auto ma = p2p::Multiaddr::parse(trim(relays[i]));
    if (!ma) continue;
    const auto [transport, peer] = ma->split_peer();
    if (!peer) continue;
    auto relay = p2p::PeerId::from_bytes(*peer);
    if (!relay || *relay == *home) continue;
    out.addrs.push_back(ma->to_string() + "/p2p-circuit");
  }
  for (const auto& a : values(query, "a")) {
    if (out.addrs.size() >= kLinkMaxAddrs) break;
    const std::string_view cut = before_p2p(trim(a));
    if (!cut.starts_with("/ip4/") && !cut.starts_with("/ip6/")) continue;
    if (!p2p::Multiaddr::parse(cut)) continue;
    out.addrs.emplace_back(cut);
  }
  return out;
}

Result<PairInput> parse_pasted_addrs(std::string_view input) {
  std::vector<std::string> ids;  // in order of first appearance
  std::vector<std::string> addrs;
  std::size_t i = 0;
  while (i < input.size()) {
    const auto start = input.find_first_not_of(" \t\r\n,", i);
    if (start == std::string_view::npos) break;
    const auto end = std::min(input.find_first_of(" \t\r\n,", start), input.size());
    const std::string_view piece = input.substr(start, end - start);
    i = end;
    auto ma = p2p::Multiaddr::parse(piece);
    if (!ma) return fail(util::errorf("invalid address %q: %w", piece, ma.error()));
    const auto [transport, peer] = ma->split_peer();
    if (!peer) {
      return fail(util::errorf("address must end with /p2p/PEER_ID: %w", Error("invalid p2p multiaddr")));
    }
    auto id = p2p::PeerId::from_bytes(*peer);
    if (!id) return fail(util::errorf("address must end with /p2p/PEER_ID: %w", id.error()));
    const std::string text = id->to_base58();
    if (std::find(ids.begin(), ids.end(), text) == ids.end()) ids.push_back(text);
    if (!transport.empty()) addrs.push_back(transport.to_string());
  }
  if (ids.size() != 1) return fail(util::sprintf("addresses point to %d different peers", ids.size()));
  return PairInput{ids.front(), "", std::move(addrs)};
}

}  // namespace

std::string query_escape(std::string_view s) { return urls::encode(s, urls::unreserved_chars, kPlusIsBlank); }

std::string build_pair_uri_v2(std::string_view peer_id, std::string_view code, const std::vector<std::string>& addrs,
                              const std::vector<std::string>& relays) {
  urls::url link("fernhold://pair");
  auto params = link.encoded_params();
  params.append({"v", "2"});
  params.append({"id", query_escape(peer_id)});
  if (!code.empty()) params.append({"t", query_escape(code)});
  for (std::size_t i = 0; i < relays.size() && i < kLinkMaxRelays; ++i) params.append({"r", query_escape(relays[i])});
  std::size_t taken = 0;
  for (const auto& a : addrs) {
    if (taken == kLinkMaxAddrs) break;
    if (a.find("p2p-circuit") != std::string::npos) continue;
    params.append({"a", query_escape(before_p2p(a))});
    ++taken;
  }
  return std::string(link.buffer());
}

std::vector<std::string> relay_params(const std::vector<std::string>& relays) {
  constexpr std::string_view kCircuit = "/p2p-circuit";
  std::vector<std::string> out;
  for (std::string_view r : relays) {
    if (out.size() == kLinkMaxRelays) break;
    if (r.ends_with(kCircuit)) r.remove_suffix(kCircuit.size());
    if (std::find(out.begin(), out.end(), r) == out.end()) out.emplace_back(r);
  }
  return out;
}

Result<PairInput> parse_pair_input(std::string_view input) {
  input = trim(input);
  if (input.empty()) return fail("empty pairing link");
  if (starts_with_fold(input, "fernhold:")) return parse_link_input(input);
  return parse_pasted_addrs(input);
}

Result<PeerAddrs> addr_info(std::string_view peer_id, const std::vector<std::string>& addrs) {
  auto id = p2p::PeerId::parse(peer_id);
  if (!id) return std::unexpected(id.error());
  PeerAddrs out{*id, {}};
  for (std::string_view a : addrs) {
    auto ma = p2p::Multiaddr::parse(a.find("p2p-circuit") != std::string_view::npos ? a : before_p2p(a));
    if (ma) out.addrs.push_back(std::move(*ma));
  }
  return out;
}

}  // namespace kb::node
