// node_peer: talks to a node as a remote device would.
//
//   node_peer [--key FILE] --id
//       prints the peer id of the key in FILE (made when missing), for pairing it first
//   node_peer [--key FILE] ADDR PROTOCOL (--line TEXT | --frame JSON)
//       connects to ADDR (a multiaddr ending in /p2p/<peer id>), opens PROTOCOL, writes
//       TEXT and a line break or JSON as one frame, and prints the answer line or frame
//
// Without --key a new identity is made in a temporary folder. Exit code 0 when an answer
// was read, 1 on any failure (the error on standard error), 2 on bad arguments.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/node.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/line.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kb;
using namespace std::chrono_literals;

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr auto kAnswerTimeout = 60s;

struct Args {
  fs::path key;
  bool print_id = false;
  std::string addr, protocol;
  std::optional<std::string> line, frame;
};

int usage() {
  std::cerr << "usage: node_peer [--key FILE] --id\n"
               "       node_peer [--key FILE] ADDR PROTOCOL (--line TEXT | --frame JSON)\n";
  return 2;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--key" && more)
      a.key = argv[++i];
    else if (arg == "--id")
      a.print_id = true;
    else if (arg == "--line" && more)
      a.line = argv[++i];
    else if (arg == "--frame" && more)
      a.frame = argv[++i];
    else if (arg.starts_with("--"))
      return std::nullopt;
    else
      rest.push_back(arg);
  }
  if (a.print_id) return rest.empty() ? std::optional(a) : std::nullopt;
  if (rest.size() != 2 || a.line.has_value() == a.frame.has_value()) return std::nullopt;
  a.addr = rest[0];
  a.protocol = rest[1];
  return a;
}

Task<Result<std::string>> exchange(node::Node& n, const Args& a) {
  auto addr = p2p::Multiaddr::parse(a.addr);
  if (!addr) co_return fail(addr.error());
  auto [transport, id] = addr->split_peer();
  if (!id) co_return fail("the address names no peer (/p2p/<id>)");
  auto peer = p2p::PeerId::from_bytes(*id);
  if (!peer) co_return fail(peer.error());
  std::vector<p2p::Multiaddr> addrs{transport};
  auto s = co_await n.open(*peer, std::move(addrs), a.protocol);
  if (!s) co_return fail(s.error());
  (*s)->set_deadline(Clock::now() + kAnswerTimeout);
  node::BufReader r(**s);
  Result<std::string> answer = fail("no answer");
  if (a.line) {
    const std::string out = *a.line + "\n";
    auto w = co_await (*s)->write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
    if (!w) co_return fail(w.error());
    answer = co_await node::read_line(r, kMaxLine);
  } else {
    auto json = util::parse_json(*a.frame);
    if (!json) co_return fail(json.error());
    if (auto w = co_await node::write_frame(**s, *json); !w) co_return fail(w.error());
    auto f = co_await node::read_frame(r);
    answer = f ? Result<std::string>(util::dump_compact(*f)) : fail(f.error());
  }
  co_await (*s)->close();
  co_return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) return usage();

  std::optional<fs::path> scratch;
  node::Options o;
  if (args->key.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "node_peer_XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) {
      std::cerr << "node_peer: cannot make a temporary folder\n";
      return 1;
    }
    scratch = tmpl;
    o.key_file = *scratch / "peer.key";
  } else {
    o.key_file = args->key;
  }
  o.on_event = [](const node::Event& e) {
    const auto line = node::describe(e);
    std::cerr << "[" << line.kind << "] " << line.text << "\n";
  };

  asio::io_context ioc;
  util::WorkerPool workers(1);
  o.workers = &workers;
  o.bootstrap.emplace();  // it only ever dials the peer it is told of
  int code = 1;
  if (auto n = node::new_node(ioc.get_executor(), o); !n) {
    std::cerr << "node_peer: " << n.error().message() << "\n";
  } else if (args->print_id) {
    std::cout << (*n)->peer_id().to_base58() << "\n";
    code = 0;
  } else {
    asio::co_spawn(ioc, exchange(**n, *args), [&](std::exception_ptr e, Result<std::string> r) {
      if (e) {
        std::cerr << "node_peer: internal failure\n";
      } else if (!r) {
        std::cerr << "node_peer: " << r.error().message() << "\n";
      } else {
        std::cout << *r << "\n";
        code = 0;
      }
      (*n)->close();
    });
    ioc.run();
  }
  if (scratch) {
    std::error_code ec;
    fs::remove_all(*scratch, ec);
  }
  return code;
}
