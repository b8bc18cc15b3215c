// The chat history: the messages that paired peers sent to this device and the user's
// replies, one list kept in "messages.json" and shown as one conversation per peer.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_log.hpp"
#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

inline constexpr std::size_t kMaxChat = 500;
inline constexpr std::string_view kMessagesFile = "messages.json";

// One message, as stored and as the state shows it.
struct ChatMsg {
  std::string id;    // 12 lower-case hex characters
  std::string peer;  // the other side's peer id
  std::string name;  // the other side's name when stored; may be empty
  std::string dir;   // "in" or "out"
  std::string text;
  std::int64_t time = 0;  // Unix ms
  bool read = false;      // replies are stored read
  std::string state;      // replies: "sent" or "failed"
  std::string error;      // the error of a failed reply

  bool operator==(const ChatMsg&) const = default;
};

// "state" and "error" are left out when empty.
util::Json to_json(const ChatMsg& m);
// The file's text: an array in list order, one blank of indent per level.
std::string encode_messages(const std::deque<ChatMsg>& msgs);
// Reads the file's text; anything but an array of message records fails as a whole.
Result<std::deque<ChatMsg>> decode_messages(std::string_view text);

// Six secure random bytes as 12 lower-case hex characters.
std::string new_msg_id();
// A peer id as a name: "…" and its last 8 characters when it is longer than 8.
std::string short_peer_name(std::string_view id);

// One conversation, built for the state and never stored.
struct ChatThread {
  std::string peer;
  std::string name;
  std::vector<ChatMsg> msgs;  // oldest first
  std::int64_t unread = 0;
  std::int64_t last = 0;  // the newest time among msgs
};
util::Json to_json(const ChatThread& t);

struct ChatThreads {
  std::vector<ChatThread> threads;  // newest conversation first
  std::int64_t unread = 0;
};
// Groups `msgs` by peer. The last non-empty stored name names a conversation unless
// `current_name` knows the peer; a conversation still without a name shows its short id.
ChatThreads build_threads(const std::deque<ChatMsg>& msgs,
                          const std::function<std::string(const std::string&)>& current_name);

// The list and its file. Every change rewrites the whole file while the lock is held, so
// two saves never interleave; a change takes effect only once its file is written, and a
// failed save leaves list and file as they were.
class ChatStore {
 public:
  ChatStore(std::filesystem::path file, WallClock now);

  // Reads the file once at start, after removing a "messages.json.tmp" that an interrupted
  // save left. A missing or unreadable file leaves the list empty; a
  // file that does not decode is moved aside to "messages.json.bad" and the list starts
  // empty, so nothing stored is lost.
  void load();
  // Appends `m` (an empty id gets a new one, a zero time the current one), keeps the
  // newest kMaxChat and saves. Gives the message as stored, or the save error.
  Result<ChatMsg> add(ChatMsg m);
  // Marks the received messages of `peer` (of every peer when empty) read; saves only
  // when something changed. Gives whether something did, or the save error.
  Result<bool> mark_read(std::string_view peer);
  std::deque<ChatMsg> snapshot() const;

 private:
  // Writes `next` and makes it the list when that worked.
  Result<void> save_locked(std::deque<ChatMsg> next);

  const std::filesystem::path file_;
  WallClock now_;
  mutable std::mutex mu_;
  std::deque<ChatMsg> msgs_;
};

}  // namespace kb::app
