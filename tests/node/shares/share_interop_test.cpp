// A JavaScript libp2p peer, paired with one of our homes and granted a folder, speaks the
// info and share protocols to it: frames, ranges and upload bytes as another stack
// writes and reads them.
#include <gtest/gtest.h>

#include "internal/node/protocols.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/testing/js_peer.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using p2p::testing::JsPeer;
using testing::probe;

// Bytes that differ from one offset to the next, so a shifted range shows.
std::string counting_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

std::string hex_of(std::string_view s) {
  return p2p::hex_encode(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class ShareInterop : public testing::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    auto js = JsPeer::start();
    if (!js) KB_SKIP_OR_FAIL("no JavaScript peer: " + js.error().message());
    js_ = std::move(*js);
    auto js_id = p2p::PeerId::parse(js_->peer_id());
    ASSERT_TRUE(js_id);
    home_ = make("home", {}, {*js_id});
    folder_ = dir / "shared";
    fs::create_directories(folder_ / "sub");
    ASSERT_TRUE(util::write_file(folder_ / "data.bin", content_, 0644));
    auto s = home_->add_share("docs", folder_.native());
    ASSERT_TRUE(s);
    share_ = s->id;
    ASSERT_TRUE(home_->set_grant(js_->peer_id(), share_, "rw"));
    ASSERT_TRUE(home_->start_host());
    addr_ = "/ip4/127.0.0.1/tcp/" + std::to_string(home_->port()) + "/p2p/" + home_->peer_id().to_base58();
  }

  void TearDown() override {
    js_.reset();
    TwoNodes::TearDown();
  }

  // What the JavaScript peer got in one exchange: the frames as their JSON texts, the raw
  // bytes after the first.
  struct Exchange {
    std::string answer, final;
    util::Json head;  // the answer, read
    std::string data;
  };

  // One exchange through the JavaScript peer; `body` (raw bytes) makes it an upload.
  Exchange framed(std::string_view protocol, const util::Json& request,
                  std::optional<std::string> body = std::nullopt) {
    nlohmann::json cmd{{"cmd", "framed"}, {"addr", addr_}, {"protocol", protocol}, {"request", request}};
    if (body) cmd["body"] = hex_of(*body);
    auto r = js_->command(cmd, util::testing::kHangGuard);
    EXPECT_TRUE(r) << r.error().message();
    Exchange out;
    if (!r) return out;
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    if ((*r)["ok"] != true) return out;
    out.answer = (*r)["answer"].get<std::string>();
    out.head = util::Json::parse(out.answer);
    if ((*r)["final"].is_string()) out.final = (*r)["final"].get<std::string>();
    auto bytes = p2p::hex_decode((*r)["data"].get<std::string>());
    EXPECT_TRUE(bytes);
    if (bytes) out.data.assign(bytes->begin(), bytes->end());
    return out;
  }

  std::unique_ptr<JsPeer> js_;
  std::shared_ptr<Node> home_;
  fs::path folder_;
  std::string share_, addr_;
  const std::string content_ = counting_bytes(300'000);  // more than one yamux window
};

TEST_F(ShareInterop, InfoLsGetAndPutFromAJavaScriptPeer) {
  auto info = framed(proto::Info, {{"op", "info"}});
  EXPECT_TRUE(info.answer.starts_with(R"({"ok":true,"name":")")) << info.answer;
  EXPECT_EQ(info.head["role"], "host");
  EXPECT_EQ(info.head["rev"], probe(*home_).shares().rev());

  auto ls = framed(proto::Share, {{"op", "ls"}, {"share", share_}});
  ASSERT_EQ(ls.head["total"], 2) << ls.answer;
  EXPECT_EQ(util::dump_compact(ls.head["entries"][0]["n"]), R"("sub")");
  const auto mt = std::to_string(ls.head["entries"][1]["mt"].get<std::int64_t>());
  EXPECT_EQ(util::dump_compact(ls.head["entries"][1]),
            R"({"n":"data.bin","t":"f","sz":300000,"mt":)" + mt + R"(,"mime":"application/octet-stream"})");
  EXPECT_EQ(ls.head["next"], "");

  // Two ranges: one from the middle, one running past the end.
  const struct {
    std::int64_t offset;
    std::int64_t length;
    std::size_t want;
  } ranges[] = {{1000, 200'000, 200'000}, {290'000, 50'000, 10'000}};
  for (const auto& r : ranges) {
    auto get =
        framed(proto::Share,
               {{"op", "get"}, {"share", share_}, {"path", "data.bin"}, {"offset", r.offset}, {"length", r.length}});
    EXPECT_EQ(get.head["ok"], true) << get.answer;
    EXPECT_EQ(get.head["size"], content_.size());
    EXPECT_EQ(get.head["offset"], r.offset);
    EXPECT_EQ(get.head["length"], r.want);
    EXPECT_EQ(get.data, content_.substr(static_cast<std::size_t>(r.offset), r.want)) << r.offset;
  }

  const std::string upload = counting_bytes(100'000).substr(1);
  auto put =
      framed(proto::Share,
             {{"op", "put"}, {"share", share_}, {"dir", "sub"}, {"name", "up.bin"}, {"size", upload.size()}}, upload);
  EXPECT_EQ(put.answer, R"({"ok":true,"ready":true,"have":0})");
  EXPECT_EQ(put.final, util::sprintf(R"({"ok":true,"final_name":"up.bin","bytes":%d})", upload.size()));
  EXPECT_EQ(util::read_file(folder_ / "sub" / "up.bin").value_or(""), upload);

  // A refusal reaches the other stack as its error frame.
  EXPECT_EQ(framed(proto::Share, {{"op", "get"}, {"share", share_}, {"path", "../x"}}).answer,
            R"({"ok":false,"err":"bad_path"})");
}

}  // namespace
}  // namespace kb::node
