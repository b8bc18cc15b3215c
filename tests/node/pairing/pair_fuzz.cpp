// libFuzzer target: a home's pair handler reading a request from a new peer while its
// pairing window is open; "@code@" in the input stands for the window's code. It answers
// with one line; a peer it accepts is stored under a clean, bounded name.
#include <string>

#include "internal/util/testing/fuzz.hpp"
#include "tests/node/testing/fuzz_home.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace {

using kb::node::testing::probe;
using kb::util::testing::fuzz_check;

std::string with_code(std::string text, const std::string& code) {
  constexpr std::string_view kMark = "@code@";
  for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + code.size())) {
    text.replace(at, kMark.size(), code);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb;
  if (size < 1) return 0;
  auto& home = node::testing::FuzzHome::get();
  auto& n = home.node();
  auto code = probe(n).pairing().token().start();
  fuzz_check(code.has_value());
  const std::string script = with_code(std::string(reinterpret_cast<const char*>(data + 1), size - 1), code->code);
  auto s = std::make_shared<node::testing::ScriptStream>(node::testing::bytes(script), 1 + data[0]);
  const auto handler = probe(n).handle_pair();
  home.serve(handler, s);

  const std::string& answer = s->written();
  fuzz_check(answer.ends_with("\n") && answer.find('\n') == answer.size() - 1);
  const auto paired = n.list_paired();
  if (answer.starts_with("PAIR_OK ")) {
    fuzz_check(answer == "PAIR_OK " + n.peer_id().to_base58() + "\n");
    fuzz_check(paired.size() == 1);
    const std::string& name = paired[0].name;
    fuzz_check(!name.empty() && name.size() <= 72 && name.front() != ' ' && name.back() != ' ');
    for (unsigned char c : name) fuzz_check(c >= 0x20 && c != 0x7f);
    n.remove_paired(paired[0].id);
  } else {
    fuzz_check(answer.starts_with("PAIR_ERR "));
    fuzz_check(paired.empty());
  }
  probe(n).pairing().token().end();
  return 0;
}
