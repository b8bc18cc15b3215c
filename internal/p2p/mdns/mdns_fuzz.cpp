// libFuzzer target: the DNS message decoder on arbitrary bytes, and for whatever
// decodes, encode succeeds and decoding that gives the same message. Every message is read as
// a browser reads advertisements; a query is also answered as a responder answers it, with
// nothing but its own records and an answer that encodes.
#include <algorithm>

#include "internal/p2p/mdns/dns.hpp"
#include "internal/p2p/mdns/mdns.hpp"
#include "internal/util/testing/fuzz.hpp"

namespace {

using kb::util::testing::fuzz_check;

using namespace kb::p2p::mdns;

Name name(std::string_view text) { return *Name::parse(text); }

// A home's records on an interface with one IPv4 and one IPv6 address.
const OwnRecords& own() {
  static const OwnRecords records = [] {
    OwnRecords o;
    o.service = name("_fernhold._udp.local.");
    o.meta = name("_services._dns-sd._udp.local.");
    o.instance = Name::join("Fernhold-9xK2abcd", o.service);
    o.host = name("Fernhold-9xK2abcd.local.");
    o.ptr = {o.service, rr::PTR, kClassIn, false, 4500, PtrData{o.instance}};
    o.meta_ptr = {o.meta, rr::PTR, kClassIn, false, 4500, PtrData{o.service}};
    o.srv = {o.instance, rr::SRV, kClassIn, true, 120, SrvData{0, 0, 4001, o.host}};
    o.txt = {o.instance, rr::TXT, kClassIn, true, 4500, TxtData{{"v=1", "role=host", "pair=1"}}};
    o.addrs = {
        {o.host, rr::A, kClassIn, true, 120, AData{{192, 168, 1, 5}}},
        {o.host, rr::AAAA, kClassIn, true, 120, AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}};
    return o;
  }();
  return records;
}

bool same(const Record& a, const Record& b) { return a.type == b.type && a.name == b.name && a.data == b.data; }

bool is_own(const Record& r) {
  const OwnRecords& o = own();
  for (const auto* mine : {&o.ptr, &o.meta_ptr, &o.srv, &o.txt}) {
    if (same(r, *mine)) return true;
  }
  return std::any_of(o.addrs.begin(), o.addrs.end(), [&](const Record& a) { return same(r, a); });
}

void check_answer(const Message& q, bool legacy) {
  auto a = answer_query(q, own(), legacy);
  if (!a) return;
  const Message& m = a->reply;
  fuzz_check(m.is_response() && !m.answers.empty() && m.authorities.empty());
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (std::size_t i = 0; i < section->size(); ++i) {
      const Record& r = (*section)[i];
      fuzz_check(is_own(r));
      for (std::size_t j = 0; j < i; ++j) fuzz_check(!same(r, (*section)[j]));
      if (legacy) fuzz_check(r.ttl <= 10 && !r.cache_flush);
    }
  }
  for (const auto& r : m.additionals) {
    fuzz_check(std::none_of(m.answers.begin(), m.answers.end(), [&](const Record& x) { return same(x, r); }));
  }
  if (legacy)
    fuzz_check(a->unicast && m.id == q.id && m.questions == q.questions);
  else
    fuzz_check(m.questions.empty());
  auto bytes = encode(m);
  fuzz_check(bytes.has_value());
  auto back = decode(*bytes);
  fuzz_check(back && *back == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = decode(kb::p2p::BytesView(data, size));
  if (!m) return 0;
  auto bytes = encode(*m);
  fuzz_check(bytes.has_value());
  auto back = decode(*bytes);
  fuzz_check(back && *back == *m);
  for (const auto& r : m->answers) fuzz_check(Name::parse(r.name.to_string()).has_value());
  (void)collect_services({*m}, own().service);
  if (!m->is_response()) {
    check_answer(*m, false);
    check_answer(*m, true);
  }
  return 0;
}
