#include "internal/node/paired_list.hpp"

#include <system_error>

#include "internal/p2p/keys/keys.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

namespace kb::node {

namespace {

using Seen = std::map<std::string, PairedDevice, std::less<>>;

Result<Seen> parse(std::string_view text) {
  auto json = util::parse_json(text);
  if (!json) return fail(json.error());
  if (!json->is_array()) return fail("paired list: not a JSON array");
  Seen out;
  for (const auto& rec : *json) {
    if (!rec.is_object()) return fail("paired list: a record is not an object");
    const auto id = rec.find("id");
    if (id == rec.end() || !id->is_string()) return fail("paired list: a record has no text id");
    const auto& text = id->get_ref<const std::string&>();
    if (!p2p::PeerId::parse(text)) continue;
    PairedDevice d;
    d.ID = text;
    if (const auto s = rec.find("last_seen"); s != rec.end() && s->is_number_integer()) d.LastSeen = s->get<std::int64_t>();
    if (const auto i = rec.find("inbox"); i != rec.end() && i->is_boolean()) d.Inbox = i->get<bool>();
    out[text] = std::move(d);
  }
  return out;
}

}  // namespace

Result<void> PairedList::load() {
  {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  auto text = util::read_file(path_);
  if (!text) {
    if (text.error().code() == std::errc::no_such_file_or_directory) return {};
    return fail(text.error());
  }
  auto seen = parse(*text);
  if (!seen) return fail(seen.error());
  std::lock_guard lk(mu_);
  seen_ = std::move(*seen);
  return {};
}

std::size_t PairedList::count() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

bool PairedList::has(std::string_view id) const {
  std::lock_guard lk(mu_);
  return seen_.contains(id);
}

void PairedList::touch(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto it = seen_.find(id); it != seen_.end()) it->second.LastSeen = util::unix_millis();
}

std::int64_t PairedList::lastSeen(std::string_view id) const {
  std::lock_guard lk(mu_);
  const auto it = seen_.find(id);
  return it == seen_.end() ? 0 : it->second.LastSeen;
}

std::optional<PairedDevice> PairedList::get(std::string_view id) const {
  std::lock_guard lk(mu_);
  const auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kb::node
