// libFuzzer target: a home's message handler reading what a peer sends, delivered in
// pieces of a size the input picks. It answers with exactly one line, an acceptance or
// a refusal, and closes the stream.
#include <string>

#include "internal/util/testing/fuzz.hpp"
#include "tests/node/testing/fuzz_home.hpp"
#include "tests/node/testing/node_probe.hpp"

using kb::util::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb;
  if (size < 1) return 0;
  auto& home = node::testing::FuzzHome::get();
  auto s = std::make_shared<node::testing::ScriptStream>(p2p::BytesView(data + 1, size - 1), 1 + data[0]);
  home.serve(
      [&home](auto stream, auto info) {
        return node::testing::probe(home.node()).handle_msg(std::move(stream), std::move(info));
      },
      s);
  const std::string& answer = s->written();
  fuzz_check(answer.starts_with("FERNHOLD_OK: received '") || answer.starts_with("FERNHOLD_ERR: "));
  fuzz_check(answer.ends_with("\n") && answer.find('\n') == answer.size() - 1);
  fuzz_check(s->write_closed());
  return 0;
}
