#include "app/chat/chat.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>

#include "app/instance/ui_info.hpp"
#include "internal/settings/detail/fields.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"

namespace kb::app {

using util::Json;
namespace fields = settings::detail;

namespace {

using fields::field;

Result<ChatMsg> decode_msg(const Json& j) {
  if (!j.is_object()) return fail("message record is " + std::string(fields::json_type(j)) + ", not an object");
  ChatMsg m;
  const std::array<fields::Field, 9> known{
      field("id", m.id, fields::as_text),       field("peer", m.peer, fields::as_text),
      field("name", m.name, fields::as_text),   field("dir", m.dir, fields::as_text),
      field("text", m.text, fields::as_text),   field("time", m.time, fields::as_int),
      field("read", m.read, fields::as_bool),   field("state", m.state, fields::as_text),
      field("error", m.error, fields::as_text),
  };
  auto read = fields::read_fields(j, known, "chatMsg");
  if (!read) return std::unexpected(read.error());
  return m;
}

}  // namespace

Json to_json(const ChatMsg& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["peer"] = m.peer;
  j["name"] = m.name;
  j["dir"] = m.dir;
  j["text"] = m.text;
  j["time"] = m.time;
  j["read"] = m.read;
  if (!m.state.empty()) j["state"] = m.state;
  if (!m.error.empty()) j["error"] = m.error;
  return j;
}

std::string encode_messages(const std::deque<ChatMsg>& msgs) {
  Json arr = Json::array();
  for (const auto& m : msgs) arr.push_back(to_json(m));
  return util::dump_indent(arr, 1);
}

Result<std::deque<ChatMsg>> decode_messages(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j) return std::unexpected(j.error());
  std::deque<ChatMsg> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return fail("messages file holds " + std::string(fields::json_type(*j)) + ", not an array");
  for (const auto& rec : *j) {
    auto m = decode_msg(rec);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

std::string new_msg_id() {
  std::array<unsigned char, 6> bytes{};
  (void)RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));  // zeros at worst: ids are not secrets
  return lower_hex(bytes);
}

std::string short_peer_name(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  return "…" + std::string(id.substr(id.size() - 8));
}

Json to_json(const ChatThread& t) {
  Json msgs = Json::array();
  for (const auto& m : t.msgs) msgs.push_back(to_json(m));
  Json j = Json::object();
  j["peer"] = t.peer;
  j["name"] = t.name;
  j["msgs"] = std::move(msgs);
  j["unread"] = t.unread;
  j["last"] = t.last;
  return j;
}

ChatThreads build_threads(const std::deque<ChatMsg>& msgs,
                          const std::function<std::string(const std::string&)>& current_name) {
  ChatThreads out;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& m : msgs) {
    auto [it, fresh] = index.try_emplace(m.peer, out.threads.size());
    if (fresh) {
      out.threads.emplace_back();
      out.threads.back().peer = m.peer;
    }
    ChatThread& t = out.threads[it->second];
    if (!m.name.empty()) t.name = m.name;
    t.msgs.push_back(m);
    t.last = std::max(t.last, m.time);
    if (m.dir == "in" && !m.read) {
      ++t.unread;
      ++out.unread;
    }
  }
  for (auto& t : out.threads) {
    if (auto now = current_name ? current_name(t.peer) : std::string(); !now.empty()) t.name = std::move(now);
    if (t.name.empty()) t.name = short_peer_name(t.peer);
  }
  std::sort(out.threads.begin(), out.threads.end(),
            [](const ChatThread& a, const ChatThread& b) { return a.last > b.last; });
  return out;
}

ChatStore::ChatStore(std::filesystem::path file, WallClock now) : file_(std::move(file)), now_(std::move(now)) {}

void ChatStore::load() {
  util::remove_leftover_tmp(file_);
  auto text = util::read_file(file_);
  if (!text) return;
  auto decoded = decode_messages(*text);
  if (!decoded) {
    (void)util::move_aside(file_);
    return;
  }
  std::lock_guard lock(mu_);
  msgs_ = std::move(*decoded);
}

Result<ChatMsg> ChatStore::add(ChatMsg m) {
  if (m.id.empty()) m.id = new_msg_id();
  if (m.time == 0) m.time = util::unix_millis(now_());
  std::lock_guard lock(mu_);
  std::deque<ChatMsg> next = msgs_;
  next.push_back(m);
  while (next.size() > kMaxChat) next.pop_front();
  if (auto saved = save_locked(std::move(next)); !saved) return std::unexpected(saved.error());
  return m;
}

Result<bool> ChatStore::mark_read(std::string_view peer) {
  std::lock_guard lock(mu_);
  std::deque<ChatMsg> next = msgs_;
  bool changed = false;
  for (auto& m : next) {
    if (m.dir != "in" || m.read || (!peer.empty() && m.peer != peer)) continue;
    m.read = true;
    changed = true;
  }
  if (!changed) return false;
  if (auto saved = save_locked(std::move(next)); !saved) return std::unexpected(saved.error());
  return true;
}

std::deque<ChatMsg> ChatStore::snapshot() const {
  std::lock_guard lock(mu_);
  return msgs_;
}

Result<void> ChatStore::save_locked(std::deque<ChatMsg> next) {
  if (auto saved = util::write_file_atomic(file_, encode_messages(next), 0600); !saved) return saved;
  msgs_ = std::move(next);
  return {};
}

}  // namespace kb::app
