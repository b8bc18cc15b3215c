#include "internal/p2p/mdns/dns.hpp"
#include "internal/p2p/testing/values.hpp"

#include <gtest/gtest.h>

namespace kb::p2p::mdns {
namespace {

using namespace std::literals;

using p2p::testing::name;

Bytes cat(std::initializer_list<BytesView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "_fernhold._udp.local." in wire form.
const Bytes kServiceWire = text("\x09_fernhold\x04_udp\x05local\x00"sv);

TEST(DnsName, ParseAndPrint) {
  auto n = Name::parse("My\\.Home\\\\PC._fernhold._udp.local.");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->labels(), (std::vector<std::string>{"My.Home\\PC", "_fernhold", "_udp", "local"}));
  EXPECT_EQ(n->to_string(), "My\\.Home\\\\PC._fernhold._udp.local.");
  EXPECT_EQ(name("local").to_string(), "local.");  // the final dot is optional
  EXPECT_EQ(Name().to_string(), ".");

  EXPECT_EQ(name("_FERNHOLD._Udp.LOCAL."), name("_fernhold._udp.local."));
  EXPECT_NE(name("a.local."), name("b.local."));
  EXPECT_TRUE(name("X._fernhold._udp.local.").is_child_of(name("_fernhold._udp.local.")));
  EXPECT_FALSE(name("X.Y._fernhold._udp.local.").is_child_of(name("_fernhold._udp.local.")));
  EXPECT_FALSE(name("_fernhold._udp.local.").is_child_of(name("_fernhold._udp.local.")));
}

TEST(DnsName, ParseRefusals) {
  const std::string label64(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(63, 'b') + ".";  // 5 * 64 + 1 wire bytes
  for (std::string_view bad : {std::string_view("a..local."), std::string_view(".local"), std::string_view(label64),
                               std::string_view(long_name), std::string_view("trail\\")}) {
    EXPECT_FALSE(Name::parse(bad)) << bad;
  }
  EXPECT_TRUE(Name::parse(std::string(63, 'a') + ".local."));
}

TEST(DnsMessage, QueryWireForm) {
  Message q;
  q.questions = {{name("_fernhold._udp.local."), rr::PTR, kClassIn, false},
                 {name("_fernhold._udp.local."), rr::SRV, kClassIn, true}};
  auto bytes = encode(q);
  ASSERT_TRUE(bytes);
  const Bytes want = cat({text("\0\0\0\0\0\x02\0\0\0\0\0\0"sv), kServiceWire, text("\0\x0c\0\x01"sv),
                          text("\xc0\x0c\0\x21\x80\x01"sv)});  // second name points back, QU bit set
  EXPECT_EQ(*bytes, want);
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
}

Message full_response() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  const Name service = name("_fernhold._udp.local.");
  const Name inst = Name::join("Fernhold-ab.cd EF", service);
  const Name host = name("Fernhold-abcdEF.local.");
  m.answers = {
      {service, rr::PTR, kClassIn, false, 4500, PtrData{inst}},
      {inst, rr::SRV, kClassIn, true, 120, SrvData{1, 2, 4001, host}},
      {inst, rr::TXT, kClassIn, true, 4500, TxtData{{"v=1", "id=12D3KooW", "", "name=K\xc3\xa4yttaja"}}},
  };
  m.authorities = {{inst, rr::NSEC, kClassIn, true, 120, RawData{{0xc0, 0x0c, 0x00, 0x01, 0x40}}}};
  m.additionals = {
      {host, rr::A, kClassIn, true, 120, AData{{192, 168, 1, 20}}},
      {host, rr::AAAA, kClassIn, true, 120, AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  return m;
}

TEST(DnsMessage, RoundTripAndCompression) {
  const Message m = full_response();
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answers[0].name.labels()[0], "_fernhold");
  EXPECT_EQ(std::get<PtrData>(back->answers[0].data).target.labels()[0], "Fernhold-ab.cd EF");

  // Each name after the first is mostly a pointer: far below the uncompressed size.
  std::size_t plain = 12;
  for (const auto* s : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *s) plain += r.name.wire_size() + 10;
  }
  EXPECT_LT(bytes->size(), plain);
}

TEST(DnsMessage, EmptyTxtIsOneEmptyString) {
  Message m;
  m.answers = {{name("x.local."), rr::TXT, kClassIn, false, 10, TxtData{}}};
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->back(), 0);
  EXPECT_EQ((*bytes)[bytes->size() - 2], 1);  // data length 1
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TxtData>(back->answers[0].data).strings, std::vector<std::string>{""});
}

TEST(DnsMessage, EncodeRefusals) {
  Message wrong_type;
  wrong_type.answers = {{name("x.local."), rr::A, kClassIn, false, 10, TxtData{{"a"}}}};
  EXPECT_FALSE(encode(wrong_type));
  Message long_txt;
  long_txt.answers = {{name("x.local."), rr::TXT, kClassIn, false, 10, TxtData{{std::string(256, 'a')}}}};
  EXPECT_FALSE(encode(long_txt));
  Message empty_label;
  empty_label.questions = {{Name({"a", "", "local"}), rr::A}};
  EXPECT_FALSE(encode(empty_label));
}

// A response header with one answer, followed by `rest`.
Bytes one_answer(std::initializer_list<BytesView> rest) {
  Bytes out = text("\0\0\x84\0\0\0\0\x01\0\0\0\0"sv);
  for (auto p : rest) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DnsMessage, MalformedPackets) {
  const Bytes rr_head = text("\0\x01\0\x01\0\0\0\x78"sv);  // type A, class IN, TTL 120
  const Bytes loop_name = text("\xc0\x0c"sv);              // points at itself
  Bytes deep;                                              // 128 labels of 1 byte: 257 wire bytes
  for (int i = 0; i < 128; ++i) deep.insert(deep.end(), {1, 'a'});
  deep.push_back(0);
  const struct {
    const char* what;
    Bytes packet;
  } rows[] = {
      {"short header", text("\0\0\0\0\0\x01"sv)},
      {"question count without questions", text("\0\0\0\0\0\x01\0\0\0\0\0\0"sv)},
      {"truncated question", cat({text("\0\0\0\0\0\x01\0\0\0\0\0\0"sv), kServiceWire, text("\0"sv)})},
      {"name without end", one_answer({text("\x05local"sv)})},
      {"label past the end", one_answer({text("\x09loc"sv)})},
      {"pointer to itself", one_answer({loop_name, rr_head, text("\0\x04\1\2\3\4"sv)})},
      {"pointer forward", one_answer({text("\xc0\x20"sv), rr_head, text("\0\x04\1\2\3\4"sv)})},
      {"half a pointer", one_answer({text("\xc0"sv)})},
      {"extended label type", one_answer({text("\x41x\0"sv), rr_head, text("\0\x04\1\2\3\4"sv)})},
      {"name over 255 bytes", one_answer({deep, rr_head, text("\0\x04\1\2\3\4"sv)})},
      {"record head cut", one_answer({text("\x01x\0\0\x01\0"sv)})},
      {"data length past the end", one_answer({text("\x01x\0"sv), rr_head, text("\0\x09\1\2\3\4"sv)})},
      {"A of 3 bytes", one_answer({text("\x01x\0"sv), rr_head, text("\0\x03\1\2\3"sv)})},
      {"AAAA of 4 bytes", one_answer({text("\x01x\0\0\x1c\0\x01\0\0\0\x78"sv), text("\0\x04\1\2\3\4"sv)})},
      {"TXT string overruns", one_answer({text("\x01x\0\0\x10\0\x01\0\0\0\x78"sv), text("\0\x03\x05"
                                                                                        "ab"sv)})},
      {"PTR name runs past its data", one_answer({text("\x01x\0\0\x0c\0\x01\0\0\0\x78"sv), text("\0\x02\x01y\0"sv)})},
      {"PTR with bytes after the name",
       one_answer({text("\x01x\0\0\x0c\0\x01\0\0\0\x78"sv), text("\0\x04\x01y\0\0"sv)})},
      {"SRV too short", one_answer({text("\x01x\0\0\x21\0\x01\0\0\0\x78"sv), text("\0\x06\0\0\0\0\x0f\xa1"sv)})},
      {"more answers than present", text("\0\0\x84\0\0\0\0\x02\0\0\0\0\x01x\0\0\x01\0\x01\0\0\0\x78\0\x04\1\2\3\4"sv)},
  };
  for (const auto& row : rows) {
    auto m = decode(row.packet);
    EXPECT_FALSE(m) << row.what;
  }
}

TEST(DnsMessage, PointerIntoEarlierRecordData) {
  // The SRV target points at "local" inside the question's name.
  Bytes p = text("\0\0\x84\0\0\x01\0\x01\0\0\0\0"sv);
  p.insert(p.end(), kServiceWire.begin(), kServiceWire.end());  // offsets 12..32
  for (auto b : text("\0\x21\0\x01"sv)) p.push_back(b);
  for (auto b : text("\x01x\xc0\x0c\0\x21\x80\x01\0\0\0\x78\0\x0a\0\0\0\0\x0f\xa1\x01h\xc0\x1b"sv)) p.push_back(b);
  auto m = decode(p);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  const auto& srv = std::get<SrvData>(m->answers[0].data);
  EXPECT_EQ(srv.port, 4001);
  EXPECT_EQ(srv.target, name("h.local."));
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(m->answers[0].name, name("x._fernhold._udp.local."));
}

}  // namespace
}  // namespace kb::p2p::mdns
