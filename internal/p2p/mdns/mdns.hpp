// Multicast DNS and DNS-SD on chosen network interfaces: a responder that advertises
// one service instance (probe, announce, answer queries, goodbye on shutdown) and a
// browser that asks for a service type and collects what answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/p2p/mdns/dns.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::mdns {

inline constexpr std::uint16_t kPort = 5353;

// A network interface as the system lists it.
struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<asio::ip::address> addrs;
};

// Every interface of the system with its addresses, in the system's order.
Result<std::vector<Interface>> list_interfaces();

// One service instance: "<instance>.<service>.<domain>" with SRV, TXT and the addresses
// of a host name of its own.
struct ServiceInfo {
  std::string instance;  // "Fernhold-9xK2abcd": one label, any bytes
  std::string service;   // "_fernhold._udp"
  std::string domain = "local.";
  std::string host;  // host label; empty: made from the instance name
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings, in order
};

struct ResponderOptions {
  Clock::duration probe_interval = std::chrono::milliseconds(250);
  Clock::duration announce_interval = std::chrono::seconds(1);
  int announcements = 2;
  std::uint16_t port = kPort;  // the mDNS port; tests never change it
};

// Advertises one service instance on the given interfaces. Thread-safe; the work runs on
// a strand of the executor. When a probe meets another responder that owns the name, the
// instance is renamed "<instance> (2)", "(3)", ... and probed again.
class Responder {
 public:
  // Opens the sockets and joins the mDNS group on each interface (IPv4 on interfaces
  // with an IPv4 address, IPv6 where the system has it), then starts probing in the
  // background. Fails when the service does not form valid names or no interface could
  // join.
  static Result<std::shared_ptr<Responder>> start(Executor ex, ServiceInfo info, std::vector<Interface> ifaces,
                                                  ResponderOptions opt = {});
  ~Responder();

  // Sends goodbyes for what was announced and closes the sockets, in the background.
  // Later calls do nothing.
  void shutdown();
  // Ends when the responder has shut down.
  Task<void> wait_closed();

  // The instance label in use (renamed after a conflict) and whether probing finished.
  std::string instance() const;
  bool announced() const;

  struct Impl;
  explicit Responder(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// What a responder holds for one interface: its names and the records it answers with.
struct OwnRecords {
  Name service, meta, instance, host;
  Record ptr, meta_ptr, srv, txt;
  std::vector<Record> addrs;  // the A and AAAA records of the interface
};

// A responder's answer to a query.
struct QueryAnswer {
  Message reply;         // the answers, with the records that go along as additionals
  bool shared = false;   // holds a PTR answer that other responders may give too
  bool unicast = false;  // goes to the asker alone, not to the group
};

// The answer to the questions of `q` (class IN or ANY) from `own`, without the records the
// asker listed as known for at least half their TTL; nothing when no answer is left. A
// `legacy` asker (a plain DNS client, not asking from the mDNS port) gets its id and
// questions back, TTLs of at most 10 s and no cache-flush bits, by unicast.
std::optional<QueryAnswer> answer_query(const Message& q, const OwnRecords& own, bool legacy);

// A datagram as received: the message, its sender and the interface it came in on.
struct Packet {
  Message message;
  asio::ip::udp::endpoint from;
  unsigned ifindex = 0;
};

// Asks questions on chosen interfaces and hands out every mDNS message heard there.
class Browser {
 public:
  // Binds the mDNS port (shared with other responders on this machine) and joins the
  // group on each interface.
  static Result<std::unique_ptr<Browser>> open(Executor ex, std::vector<Interface> ifaces, std::uint16_t port = kPort);
  ~Browser();

  // Sends one query with these questions (and the answers the asker already holds) on
  // every interface; fails only when it could be sent nowhere.
  Result<void> query(const std::vector<Question>& questions, const std::vector<Record>& known = {});
  // The next well-formed message heard, or ErrTimeout when the deadline passes first.
  // Malformed datagrams are skipped.
  Task<Result<Packet>> receive(Clock::time_point deadline);
  void close();

  struct Impl;
  explicit Browser(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// A service instance put together from the records of one or more messages.
struct ServiceEntry {
  std::string instance;  // the instance label
  Name name;             // "<instance>.<service>.<domain>"
  Name host;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<asio::ip::address> addrs;
  bool goodbye = false;  // the PTR came with TTL 0: the instance left
};

// The instances of `service` ("_fernhold._udp.local.") named by PTR records in the
// messages, in order of first appearance, with their SRV, TXT and address records from
// any section. A later SRV or TXT record replaces an earlier one; addresses add up; the
// latest PTR record tells whether the instance said goodbye.
std::vector<ServiceEntry> collect_services(const std::vector<Message>& messages, const Name& service);

// Sends one PTR query for `service`, listens until `wait` has passed and collects.
Task<Result<std::vector<ServiceEntry>>> browse(Executor ex, std::vector<Interface> ifaces, Name service,
                                               Clock::duration wait);

// Browses several service types at once until `deadline` (or the caller's cancellation):
// one PTR query for all of them, asked again after 1 s and 3 s, and the instances of each
// type, in the order of `services`, collected from everything heard meanwhile (at most
// kMaxBrowseMessages messages are kept). Fails only when the browser cannot open.
inline constexpr std::size_t kMaxBrowseMessages = 4096;
Task<Result<std::vector<std::vector<ServiceEntry>>>> browse_all(Executor ex, std::vector<Interface> ifaces,
                                                                std::vector<Name> services, Clock::time_point deadline,
                                                                std::uint16_t port = kPort);

}  // namespace kb::p2p::mdns
