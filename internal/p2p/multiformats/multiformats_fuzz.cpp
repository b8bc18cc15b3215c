// libFuzzer target: every decoder on arbitrary bytes, and decode(encode(x)) == x for
// whatever decodes.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace {

using namespace kb::p2p;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kBases(
    "\0"
    "079fFbBcCvVtThkKzZmMuU",
    23);

// Text cannot show a path component that is followed by others: the path takes the rest.
bool text_round_trips(const Multiaddr& m) {
  const auto& parts = m.components();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].code == ma::UNIX) return false;
  }
  return true;
}

void fuzz_varint(BytesView in) {
  BytesView rest = in;
  auto v = varint_decode(rest);
  if (!v) return;
  Bytes enc = varint_encode(*v);
  check(enc.size() == in.size() - rest.size() && std::equal(enc.begin(), enc.end(), in.begin()));
  check(varint_size(*v) == enc.size());
}

void fuzz_binary(BytesView in) {
  if (auto mh = Multihash::decode(in)) {
    Bytes enc = mh->encode();
    check(std::equal(enc.begin(), enc.end(), in.begin(), in.end()));
  }
  if (auto cid = Cid::decode(in)) {
    Bytes enc = cid->encode();
    check(std::equal(enc.begin(), enc.end(), in.begin(), in.end()));
    auto back = Cid::parse(cid->to_string());
    check(back && *back == *cid);
  }
  if (auto m = Multiaddr::decode(in)) {
    Bytes enc = m->encode();
    check(std::equal(enc.begin(), enc.end(), in.begin(), in.end()));
    auto text = m->to_string();
    if (text_round_trips(*m)) {
      auto back = Multiaddr::parse(text);
      check(back && *back == *m);
    }
  }
  for (char prefix : kBases) {
    auto text = multibase_encode(prefix, in);
    check(text.has_value());
    auto back = multibase_decode(*text);
    check(back && std::equal(back->begin(), back->end(), in.begin(), in.end()));
  }
}

void fuzz_text(std::string_view text) {
  if (auto m = Multiaddr::parse(text)) {
    auto back = Multiaddr::decode(m->encode());
    check(back && *back == *m);
    auto again = Multiaddr::parse(m->to_string());
    check(again && *again == *m);
  }
  if (auto bytes = multibase_decode(text)) {
    auto enc = multibase_encode(text[0], *bytes);
    check(enc.has_value());
    auto back = multibase_decode(*enc);
    check(back && *back == *bytes);
  }
  if (auto bytes = base58_decode(text)) check(base58_encode(*bytes) == text);
  if (auto cid = Cid::parse(text)) {
    auto back = Cid::parse(cid->to_string());
    check(back && *back == *cid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  fuzz_varint(in);
  fuzz_binary(in);
  fuzz_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
