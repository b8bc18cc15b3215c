// The remote side of the info and share protocols: asking a paired home what it is and
// what it shares, listing folders, fetching thumbnails and files, making folders, and
// downloading and uploading with resume. Every network call takes the caller's cancel
// handle (may be null), the home's peer id and its known addresses; a cancel also resets
// the stream in use, so a transfer stops at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/transfer/file_source.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/util/async/cancel.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

class NodeContext;

// The home's "info" answer.
struct HostInfo {
  std::string name, role, app;
  std::vector<std::string> protocols, caps;
  std::int64_t rev = 0, max_upload = 0, free_bytes = 0;
};

// One share as the home shows it to this device.
struct ShareInfo {
  std::string id, name, kind, subtype, perm, state;
  std::vector<std::int64_t> ports;
  std::int64_t web = 0;
  bool tls = false;
  std::string snap, rtsp, ctl;
  std::int64_t items = 0, bytes = 0;
};

// One entry of a folder page: "t" is "d" or "f"; cnt is -1 when the home left it out.
struct Entry {
  std::string n, t, mime;
  std::int64_t sz = 0, mt = 0, cnt = -1;
  bool th = false;
};

struct LsAnswer {
  std::vector<Entry> entries;
  std::string next;
  std::int64_t total = 0;
};

// The answer in front of a file's bytes.
struct GetHeader {
  std::int64_t size = 0, mt = 0;
  std::string etag;
  std::int64_t offset = 0, length = 0;
  std::string mime;
};

// A remote file's bytes: at most the header's length, each read under the idle
// deadline. close() ends the stream in order.
class StreamBody final : public Reader {
 public:
  StreamBody(std::shared_ptr<p2p::MuxedStream> s, std::unique_ptr<BufReader> r, std::int64_t length,
             Clock::duration idle);
  ~StreamBody() override;
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;

  // p2p::ErrEof after `length` bytes.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<void> close();
  const std::shared_ptr<p2p::MuxedStream>& stream() const { return s_; }

 private:
  std::shared_ptr<p2p::MuxedStream> s_;
  std::unique_ptr<BufReader> r_;
  std::int64_t left_;
  Clock::duration idle_;
  bool closed_ = false;
};

// An open exchange after its answer frame: the stream (whose deadline is still set) and
// the reader that read the answer, which may hold bytes that follow it.
struct Exchange {
  std::shared_ptr<p2p::MuxedStream> s;
  std::unique_ptr<BufReader> r;
};

// (bytes so far, total bytes): the position in the file, a resume point included.
using Progress = std::function<void(std::int64_t, std::int64_t)>;

// Where the connection to a peer runs: "relay", "lan", "direct" or "".
struct ConnPath {
  std::string path;
  std::int64_t rtt_ms = 0;
  bool ipv6 = false;
  bool operator==(const ConnPath&) const = default;
};

// The waits of the client; tests shorten them.
struct ShareClientTimes {
  Clock::duration upload_answer = std::chrono::seconds(120);  // after the last byte of an upload
  Clock::duration send_fail_grace = std::chrono::seconds(3);  // for the home's refusal after a send failure
  Clock::duration thumb_read = std::chrono::seconds(30);
};

inline constexpr std::int64_t kMaxThumbBytes = 65536;

class ShareClient {
 public:
  explicit ShareClient(NodeContext& node, ShareClientTimes times = {}) : node_(node), times_(times) {}

  using Addrs = std::vector<p2p::Multiaddr>;
  // Reads the answer frame into the caller's record.
  using Decode = std::function<Result<void>(const util::Json&)>;

  // One request frame on `protocol` and its answer, decoded by `decode` when given. A
  // peer that does not speak the protocol gives ErrOldShareHost; an error frame a
  // ShareError; a failed read "read answer: %w".
  Task<Result<Exchange>> request(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string_view protocol,
                                 const util::Json& req, Decode decode = nullptr);

  Task<Result<HostInfo>> info(util::Cancel* c, p2p::PeerId peer, Addrs addrs);
  // The share revision and the shares granted to this device.
  Task<Result<std::pair<std::int64_t, std::vector<ShareInfo>>>> remote_shares(util::Cancel* c, p2p::PeerId peer,
                                                                              Addrs addrs);
  Task<Result<LsAnswer>> ls(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string share, std::string path,
                            std::string cursor, std::int64_t limit, std::string sort, std::string q);
  // The name the home gave the new folder.
  Task<Result<std::string>> mkdir(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string share, std::string dir,
                                  std::string name);
  // The JPEG bytes of a thumbnail fitting `max` pixels.
  Task<Result<std::string>> thumb(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::int64_t max, std::string share,
                                  std::string path);
  // The file's header and its bytes from `offset`; the caller closes the body.
  Task<Result<std::pair<GetHeader, std::unique_ptr<StreamBody>>>> get_stream(util::Cancel* c, p2p::PeerId peer,
                                                                             Addrs addrs, std::int64_t offset,
                                                                             std::string share, std::string path);
  // Downloads into `dest`, resuming from "<dest>.part" when its ".etag" companion names
  // the same remote file; gives the bytes now in the file. The finished file never
  // replaces an existing one.
  Task<Result<std::int64_t>> download(util::Cancel* c, p2p::PeerId peer, Addrs addrs, Progress progress,
                                      std::string share, std::string path, std::filesystem::path dest,
                                      std::int64_t* count_out = nullptr);
  // Uploads the whole of `file` into the folder `dir` as `name`, resuming what the home
  // already holds when `resume`; gives the name the home saved it under.
  Task<Result<std::string>> upload(util::Cancel* c, p2p::PeerId peer, Addrs addrs, FdSource& file, std::string share,
                                   std::string dir, std::string name, bool resume, Progress progress);

  // The connection path to a peer (id text) on the running host; nothing when there is
  // no host or no connection.
  ConnPath conn_info(const std::string& peer) const;

 private:
  // One exchange, then the stream closes.
  Task<Result<void>> simple(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string_view protocol, util::Json req,
                            Decode decode);
  // simple inside the node's retry of stale connections.
  Task<Result<void>> exchange(util::Cancel* c, p2p::PeerId peer, Addrs addrs, std::string_view protocol, util::Json req,
                              Decode decode);
  Task<Result<std::string>> upload_once(util::Cancel* c, p2p::PeerId peer, Addrs addrs, FdSource& file,
                                        std::int64_t size, const util::Json& req, Progress& progress);

  NodeContext& node_;
  ShareClientTimes times_;
};

// A free local path for `name` in `folder`: the cleaned name, else "<base> (<n>)<ext>";
// a name counts as taken when it or its ".part" exists. The pick is reserved by creating
// its ".part" (O_EXCL), so a second call never gives the same path.
std::filesystem::path unique_dest(const std::filesystem::path& folder, std::string_view name);

// The connection path of a connection's remote address and the peer's average latency.
ConnPath conn_path_of(const p2p::Multiaddr& remote, std::optional<std::chrono::nanoseconds> latency);

// Answer decoders, tolerant of missing members, strict on their types.
Result<HostInfo> decode_host_info(const util::Json& j);
Result<ShareInfo> decode_share_info(const util::Json& j);
Result<LsAnswer> decode_ls(const util::Json& j);
Result<GetHeader> decode_get_header(const util::Json& j);

}  // namespace kb::node
