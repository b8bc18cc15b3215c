// libFuzzer target: a home's file handler reading a name line, a size and content from a
// peer, delivered in pieces of a size the input picks. It answers with at most one line;
// a saved file holds exactly the content, under a plain name in the receive folder; and
// nothing else, no partial file, stays behind.
#include <filesystem>
#include <string>

#include "internal/util/sys/files.hpp"
#include "internal/util/testing/fuzz.hpp"
#include "tests/node/testing/fuzz_home.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace {

using kb::node::testing::probe;
using kb::util::testing::fuzz_check;

namespace fs = std::filesystem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb;
  if (size < 1) return 0;
  auto& home = node::testing::FuzzHome::get();
  const p2p::BytesView script(data + 1, size - 1);
  auto s = std::make_shared<node::testing::ScriptStream>(script, 1 + data[0]);
  home.serve(
      [&home](auto stream, auto info) { return probe(home.node()).handle_file(std::move(stream), std::move(info)); },
      s);

  const std::string& answer = s->written();
  fuzz_check(answer.empty() || (answer.ends_with("\n") && answer.find('\n') == answer.size() - 1));
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::exists(home.recv_dir(), ec)) {
    for (const auto& e : fs::directory_iterator(home.recv_dir())) files.push_back(e.path());
  }
  if (answer.starts_with("FILE_OK: saved ")) {
    fuzz_check(files.size() == 1);
    const std::string name = files[0].filename().string();
    fuzz_check(answer.starts_with("FILE_OK: saved " + name + " ("));
    fuzz_check(!name.empty() && name != "." && name != ".." && !name.starts_with(".incoming-"));
    // The content is what followed the name line and the 8-byte size.
    const std::string_view sent(reinterpret_cast<const char*>(script.data()), script.size());
    const auto nl = sent.find('\n');
    fuzz_check(nl != std::string_view::npos);
    auto saved = util::read_file(files[0]);
    fuzz_check(saved && sent.substr(nl + 1 + 8).starts_with(*saved));
    fuzz_check(answer == "FILE_OK: saved " + name + " (" + std::to_string(saved->size()) + " bytes)\n");
  } else {
    fuzz_check(answer.empty() || answer.starts_with("FILE_ERR: "));
    fuzz_check(files.empty());
  }
  for (const auto& f : files) fs::remove(f, ec);
  return 0;
}
