// The home's info and share protocols: one request frame per stream, answered from the
// shares the asking device was granted. Paths go through resolve_in, so nothing leaves
// its share; file bytes move on the stream itself, after one answer frame.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/node/protocols.hpp"
#include "internal/node/shares/paths.hpp"
#include "internal/node/shares/share_server.hpp"
#include "internal/node/shares/share_service.hpp"
#include "internal/node/transfer/file_copy.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/deadline_io.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kLoggedDownload = 1'048'576;
constexpr int kMaxCount = 10'000;
constexpr auto kPutAnswerTimeout = 10s;
constexpr auto kThumbWriteTimeout = 30s;

// A file slot of `peer`, held until the operation ends.
struct FileSlot {
  FileSlots& slots;
  const std::string& peer;
  ~FileSlot() { slots.release(peer); }
};

Task<void> answer_and_close(p2p::MuxedStream& s, const util::Json& answer) {
  (void)co_await write_frame(s, answer);
  co_await s.close();
}

// The error frame, then a plain close.
Task<void> err_and_close(p2p::MuxedStream& s, std::string_view code, std::string_view msg = {}) {
  co_await send_err(s, code, msg);
  co_await s.close();
}

std::string_view code_of(const Error& e) { return e.message(); }

// Names read from a folder, up to `limit`; "." and ".." do not count.
int count_names(int dir, std::string_view name) {
  const int fd = ::openat(dir, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return -1;
  }
  int n = 0;
  while (n < kMaxCount) {
    const dirent* de = ::readdir(d);
    if (!de) break;
    const std::string_view nm = de->d_name;
    if (nm == "." || nm == "..") continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

// The matching entries of the open folder `dir`, in byte order of their names; nullopt
// when the folder cannot be read.
std::optional<std::vector<LsEntry>> read_folder(int dir, const std::string& word) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (!de) break;
    const std::string_view nm = de->d_name;
    if (nm == "." || nm == ".." || is_part_name(nm)) continue;
    names.emplace_back(nm);
  }
  if (errno != 0) {  // a folder read only in part was not read
    ::closedir(d);
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  std::vector<LsEntry> out;
  for (auto& nm : names) {
    if (!word.empty() && lower_text(nm).find(word) == std::string::npos) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), nm.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    LsEntry e;
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : static_cast<std::int64_t>(st.st_size);
    e.mtime = st.st_mtim.tv_sec;
    e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (e.dir) e.cnt = count_names(::dirfd(d), nm);
    e.name = std::move(nm);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

// A folder page's entries, read and sorted on a worker.
struct FolderJob {
  int dir;
  std::string word, sort;
  std::optional<std::vector<LsEntry>> operator()() const {
    auto entries = read_folder(dir, word);
    if (entries) sort_entries(*entries, sort);
    return entries;
  }
};

util::Json share_info(const Share& s, const std::string& perm, const ShareStats& st) {
  util::Json j{{"id", s.id}, {"name", s.name}, {"kind", s.kind}};
  if (!s.subtype.empty()) j["subtype"] = s.subtype;
  j["perm"] = perm;
  if (s.is_device()) add_device_fields(j, s);
  if (s.is_folder() && st.known && (st.items != 0 || st.bytes != 0)) {
    j["items"] = st.items;
    j["bytes"] = st.bytes;
  }
  return j;
}

}  // namespace

Task<void> ShareService::handle_info(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) {
  const Options& opt = ctx_.opt();
  s->set_deadline(Clock::now() + opt.header_timeout);
  BufReader r(*s);
  auto frame = co_await read_frame(r);
  auto req = frame ? parse_share_req(*frame) : Result<ShareReq>(fail(frame.error()));
  if (!req || req->op != "info") {
    co_await err_and_close(*s, kBadRequest, "expected {\"op\":\"info\"}");
    co_return;
  }
  std::int64_t free = -1;
  if (opt.recv_dir) {
    if (const auto dir = opt.recv_dir(); !dir.empty()) free = opt.free_bytes(dir);
  }
  util::Json protocols = util::Json::array();
  for (auto p : {proto::Pair, proto::Msg, proto::File, proto::Info, proto::Share, proto::Tunnel}) {
    protocols.push_back(std::string(p.substr(std::string_view("/fernhold/").size())));
  }
  const util::Json answer{{"ok", true},
                          {"name", clean_device_name(opt.device_name ? opt.device_name() : "")},
                          {"role", "host"},
                          {"app", opt.app_version},
                          {"protocols", std::move(protocols)},
                          {"caps", {"thumbs", "resume", "inbox", "devices"}},
                          {"rev", store_.rev()},
                          {"max_upload", opt.max_file_size()},
                          {"free_bytes", free}};
  co_await answer_and_close(*s, answer);
}

std::pair<std::optional<Share>, std::string_view> ShareService::authorize(const std::string& peer,
                                                                          const std::string& share_id,
                                                                          std::string_view op) const {
  auto share = store_.get(share_id);
  const auto perm = ctx_.perm(peer, share_id);
  return {share, authorize_code(share, perm, op)};
}

namespace {

// The operations, each ending with the stream closed.
struct ShareOps {
  NodeContext& node;
  ShareService& svc;
  thumbs::Thumbs& thumbs;
  PeerSlots& thumb_slots;
  std::shared_ptr<p2p::MuxedStream> s;
  const std::string& peer;
  const ShareReq& req;

  const Options& opt() const { return node.opt(); }

  Task<void> shares() {
    const auto rev = svc.store().rev();
    auto list = svc.store().list();
    sort_shares(list);
    util::Json out = util::Json::array();
    for (const auto& sh : list) {
      const auto perm = node.perm(peer, sh.id);
      if (perm.empty() || !sh.enabled) continue;
      const ShareStats st = sh.is_folder() ? svc.stats_for(sh) : ShareStats{};
      out.push_back(share_info(sh, perm, st));
    }
    const util::Json answer{{"ok", true}, {"rev", rev}, {"shares", std::move(out)}};
    co_await answer_and_close(*s, answer);
  }

  Task<void> ls(const Share& sh) {
    auto res = resolve_in(sh.path, req.path, opt().data_dir);
    if (!res) co_return co_await err_and_close(*s, code_of(res.error()));
    if (!res->is_dir()) co_return co_await err_and_close(*s, kNotFound);
    const FolderJob job{res->fd.get(), lower_text(util::trim_space(req.q)), req.sort};
    auto read = co_await opt().workers->run(job);
    if (!read || !*read) co_return co_await err_and_close(*s, kIoError);
    const auto start = parse_cursor(req.cursor);
    if (!start) co_return co_await err_and_close(*s, kBadRequest, "bad cursor");
    co_await answer_and_close(*s, ls_page(**read, *start, req.limit));
  }

  Task<void> get(const Share& sh) {
    auto res = resolve_in(sh.path, req.path, opt().data_dir);
    if (!res) co_return co_await reject_frame(s, code_of(res.error()), "");
    if (!res->is_regular() || !res->opened) co_return co_await reject_frame(s, kNotFound, "");
    const std::int64_t size = res->st.st_size;
    if (req.offset < 0 || req.offset > size) co_return co_await reject_frame(s, kBadRequest, "bad offset");
    const std::int64_t rest = size - req.offset;
    const std::int64_t length = (!req.length || *req.length < 0 || *req.length >= rest) ? rest : *req.length;
    if (!node.file_slots().try_acquire(peer)) co_return co_await reject_frame(s, kBusy, "");
    FileSlot slot{node.file_slots(), peer};

    s->set_deadline(Clock::time_point::max());
    IdleWriter w(*s, opt().idle_timeout);
    const util::Json head{{"ok", true},
                          {"size", size},
                          {"mt", static_cast<std::int64_t>(res->st.st_mtim.tv_sec)},
                          {"etag", etag_of(res->st)},
                          {"offset", req.offset},
                          {"length", length},
                          {"mime", mime_of(res->path.filename().native())}};
    auto frame = encode_frame(head);
    if (!frame) {
      s->reset();
      co_return;
    }
    if (!co_await w.write(*frame)) {
      s->reset();
      co_return;
    }
    // Each chunk is read while the one before goes out; a file that ends early resets.
    FdSource file(res->fd.release());
    if (!file.seek(req.offset, SEEK_SET)) {
      s->reset();
      co_return;
    }
    auto copy = copy_onto_stream(file, w, length, kCopyChunk);
    const StreamCopy sent = co_await run_copy(node.executor(), std::move(copy));
    if (sent.read_error || sent.write_error) {
      s->reset();
      co_return;
    }
    if (length > kLoggedDownload) node.emit(ev::ShareDownloaded{peer, req.path, length, req.offset});
    co_await s->close();
  }

  Task<void> mkdir(const Share& sh) {
    auto res = resolve_in(sh.path, req.dir, opt().data_dir);
    if (!res) co_return co_await err_and_close(*s, code_of(res.error()));
    const std::string name = sanitize_file_name(req.name);
    auto made = make_dir_unique(res->fd.get(), name);
    if (!made) {
      const bool none_free = made.error().message() == "no free name";
      co_return co_await err_and_close(*s, kIoError, none_free ? "no free name" : "");
    }
    const util::Json answer{{"ok", true}, {"final_name", *made}};
    co_await answer_and_close(*s, answer);
  }

  Task<void> put(const Share& sh, BufReader& r) {
    auto res = resolve_in(sh.path, req.dir, opt().data_dir);
    if (!res) co_return co_await reject_frame(s, code_of(res.error()), "");
    if (!res->is_dir()) co_return co_await reject_frame(s, kNotFound, "");
    const std::string name = sanitize_file_name(req.name);
    if (req.size < 0) co_return co_await reject_frame(s, kBadRequest, "bad size");
    const std::int64_t max = opt().max_file_size();
    if (req.size > max) co_return co_await reject_frame(s, "too_large", std::to_string(max));
    const int dir = res->fd.get();
    const std::string part = part_name_for(peer, res->path.native(), name, req.size);
    std::int64_t have = 0;
    if (req.offset > 0) {
      const auto held = file_size_at(dir, part);
      if (held >= 0 && held <= req.size) have = held;
    }
    // What this upload still brings counts against the reserve beside what the uploads
    // already running on the volume still announce.
    const auto claim_room = [&](std::int64_t bytes) {
      return node.disk_reserve().claim(res->st.st_dev, bytes, opt().reserve_bytes,
                                       [&] { return opt().free_bytes(res->path); });
    };
    auto room = claim_room(req.size - have);
    if (!room) co_return co_await reject_frame(s, "no_space", "");
    if (!node.file_slots().try_acquire(peer)) co_return co_await reject_frame(s, kBusy, "");
    FileSlot slot{node.file_slots(), peer};
    auto file = open_part_file(dir, part, have > 0);
    if (!file) {
      const bool busy = file.error().message() == kBusy;
      co_return co_await reject_frame(s, busy ? kBusy : kIoError, "");
    }
    // What the lock holder left may differ from what was looked at before the lock.
    if (have > 0) {
      struct stat st {};
      if (::fstat(file->get(), &st) != 0 || st.st_size != have) {
        if (::ftruncate(file->get(), 0) != 0) co_return co_await reject_frame(s, kIoError, "");
        have = 0;
        room.reset();
        room = claim_room(req.size);
        if (!room) co_return co_await reject_frame(s, "no_space", "");
      }
    }
    const util::Json ready{{"ok", true}, {"ready", true}, {"have", have}};
    if (!co_await write_frame(*s, ready)) {
      co_await s->close();
      co_return;
    }

    s->set_deadline(Clock::time_point::max());
    DeadlineReader content(r, *s, opt().idle_timeout);
    const std::int64_t want = req.size - have;
    auto copy = copy_into_file(content, file->get(), want, kCopyChunk, ChunkFill::as_read, {},
                               [&room](std::int64_t total) { room->written(total); });
    const FileCopy copied = co_await run_copy(node.executor(), std::move(copy));
    const std::int64_t got = copied.written;
    if (copied.write_errno != 0 || got < want) {
      file = Fd();  // the partial file stays for a later resume
      const std::string msg = util::sprintf("%d of %d bytes", have + got, req.size);
      co_return co_await reject_frame(s, "incomplete", msg);
    }
    const int fd = file->get();
    const auto synced = co_await opt().workers->run([fd] { return ::fsync(fd) == 0; });
    if (!synced || !*synced || ::close(file->release()) != 0) co_return co_await reject_frame(s, kIoError, "");
    auto final_name = rename_unique_at(dir, part, dir, name);
    if (!final_name) co_return co_await reject_frame(s, kIoError, "");
    s->set_write_deadline(Clock::now() + kPutAnswerTimeout);
    const util::Json done{{"ok", true}, {"final_name", *final_name}, {"bytes", req.size}};
    (void)co_await write_frame(*s, done);
    node.emit(ev::SharePut{*final_name, sh.name, sh.id, req.dir, req.size, peer});
    co_await s->close();
  }

  Task<void> thumb(const Share& sh) {
    auto res = resolve_in(sh.path, req.path, opt().data_dir);
    if (!res) co_return co_await err_and_close(*s, code_of(res.error()));
    const int max = static_cast<int>(std::clamp<std::int64_t>(req.max, INT32_MIN, INT32_MAX));
    auto ans = co_await thumbs.serve(res->fd.get(), res->path.native(), max, thumb_slots, peer);
    if (!ans.code.empty()) co_return co_await err_and_close(*s, ans.code);
    s->set_write_deadline(Clock::now() + kThumbWriteTimeout);
    const util::Json head{{"ok", true}, {"size", ans.jpeg.size()}, {"mime", "image/jpeg"}};
    if (co_await write_frame(*s, head)) (void)co_await s->write(bytes_of(ans.jpeg));
    co_await s->close();
  }
};

}  // namespace

Task<void> ShareService::handle_share(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  s->set_deadline(Clock::now() + ctx_.opt().header_timeout);
  BufReader r(*s, BufReader::kDefaultSize);
  auto text = co_await read_frame_text(r);
  auto frame = text ? util::parse_json(*text) : Result<util::Json>(fail(text.error()));
  auto req = frame ? parse_share_req(*frame) : Result<ShareReq>(fail(frame.error()));
  if (!req) co_return co_await reject_frame(std::move(s), kBadRequest, "bad frame");
  const std::string peer = info.conn.peer.to_base58();
  ShareOps ops{ctx_, *this, thumbs_, thumb_slots_, s, peer, *req};
  if (req->op == "shares") co_return co_await ops.shares();
  if (req->op == "ctl") co_return co_await op_ctl(std::move(s), peer, *req, *text);

  const auto [share, code] = authorize(peer, req->share, req->op);
  if (!code.empty()) {
    if (ctx_.deny_log().allow(peer + req->share)) {
      ctx_.emit(ev::ShareRefused{peer, req->op, req->share, std::string(code)});
    }
    co_return co_await reject_frame(std::move(s), code, "");
  }
  if (req->op == "get") co_return co_await ops.get(*share);
  if (req->op == "put") co_return co_await ops.put(*share, r);
  if (req->op == "mkdir") co_return co_await ops.mkdir(*share);
  if (req->op == "thumb") co_return co_await ops.thumb(*share);
  if (req->op == "ls") co_return co_await ops.ls(*share);
  co_await reject_frame(std::move(s), kUnsupported, "unknown op");
}

}  // namespace kb::node
