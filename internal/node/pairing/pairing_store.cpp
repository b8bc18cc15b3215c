#include "internal/node/pairing/pairing_store.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "internal/node/wire/text.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {
namespace {

using util::Json;

bool fold_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

Error field_error(std::string_view field, std::string_view want) {
  return Error(util::sprintf("paired list: field %q is not %s", field, want));
}

Result<void> read_text(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(field_error(field, "a text"));
  out = v.get<std::string>();
  return {};
}

Result<void> read_int(const Json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(field_error(field, "a 64-bit integer"));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return fail(field_error(field, "a 64-bit integer"));
  out = v.get<std::int64_t>();
  return {};
}

// The fields of one record; keys match exactly or else without regard to letter case,
// unknown keys are ignored and a later duplicate wins, as the file's first writer read it.
Result<PairedDevice> read_record(const Json& rec) {
  PairedDevice d;
  if (rec.is_null()) return d;
  if (!rec.is_object()) return fail("paired list: a record is not an object");
  static constexpr std::string_view kFields[] = {"id", "name", "added", "last_seen", "inbox", "grants"};
  for (const auto& [key, v] : rec.items()) {
    auto field = std::find(std::begin(kFields), std::end(kFields), key);
    if (field == std::end(kFields)) {
      field =
          std::find_if(std::begin(kFields), std::end(kFields), [&](std::string_view f) { return fold_equal(f, key); });
    }
    if (field == std::end(kFields)) continue;
    const std::string_view f = *field;
    Result<void> ok;
    if (f == "id")
      ok = read_text(v, f, d.id);
    else if (f == "name")
      ok = read_text(v, f, d.name);
    else if (f == "added")
      ok = read_int(v, f, d.added);
    else if (f == "last_seen")
      ok = read_int(v, f, d.last_seen);
    else if (f == "inbox") {
      if (v.is_null())
        d.inbox.reset();
      else if (v.is_boolean())
        d.inbox = v.get<bool>();
      else
        ok = fail(field_error(f, "a boolean"));
    } else if (f == "grants") {
      d.grants.clear();
      if (!v.is_null() && !v.is_object()) ok = fail(field_error(f, "an object"));
      if (v.is_object()) {
        for (const auto& [share, perm] : v.items()) {
          if (!perm.is_string()) {
            ok = fail(field_error(f, "an object of texts"));
            break;
          }
          d.grants[share] = perm.get<std::string>();
        }
      }
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return d;
}

}  // namespace

Json to_json(const PairedDevice& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["added"] = d.added;
  j["last_seen"] = d.last_seen;
  if (d.inbox) j["inbox"] = *d.inbox;
  if (!d.grants.empty()) {
    Json g = Json::object();
    for (const auto& [share, perm] : d.grants) g[share] = perm;
    j["grants"] = std::move(g);
  }
  return j;
}

namespace {

// Moves an unparseable file out of the way without replacing an earlier one.
void move_aside(const std::filesystem::path& path) {
  auto target = path;
  target += ".bad";
  for (int n = 1; n <= 100; ++n) {
    auto r = util::rename_noreplace(path, target);
    if (r || r.error().code() != std::errc::file_exists) return;
    target = path;
    target += util::sprintf(".bad.%d", n);
  }
}

}  // namespace

std::string encode_paired_file(const std::vector<PairedDevice>& devices) {
  Json arr = Json::array();
  for (const auto& d : devices) arr.push_back(to_json(d));
  return util::dump_indent(arr, 2);
}

Result<std::vector<PairedDevice>> decode_paired_file(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j) return std::unexpected(j.error());
  std::vector<PairedDevice> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return fail("paired list: not a JSON array");
  for (const auto& rec : *j) {
    auto d = read_record(rec);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

int perm_level(std::string_view perm) {
  if (perm == "rw") return 2;
  if (perm == "r") return 1;
  return 0;
}

PairedStore::PairedStore(std::filesystem::path data_dir, Hooks hooks, std::function<std::int64_t()> now_millis)
    : dir_(std::move(data_dir)),
      path_(dir_ / kFileName),
      hooks_(std::move(hooks)),
      now_(now_millis ? std::move(now_millis) : std::function<std::int64_t()>([] { return util::unix_millis(); })) {}

void PairedStore::emit(const Event& e) const {
  if (hooks_.emit) hooks_.emit(e);
}

Result<void> PairedStore::load() {
  std::lock_guard lock(mu_);
  changing_locked();
  m_.clear();
  util::remove_leftover_tmp(path_);
  auto text = util::read_file(path_);
  if (!text) {
    if (text.error().code() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(text.error());
  }
  auto devices = decode_paired_file(*text);
  if (!devices) {
    move_aside(path_);
    return std::unexpected(devices.error());
  }
  for (auto& d : *devices) {
    if (!p2p::PeerId::parse(d.id)) continue;
    const std::string id = d.id;
    m_.insert_or_assign(id, std::move(d));
  }
  return {};
}

std::size_t PairedStore::count() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

bool PairedStore::has(std::string_view id) const {
  std::lock_guard lock(mu_);
  return m_.contains(id);
}

void PairedStore::touch(std::string_view id) {
  const std::int64_t now = now_();
  std::lock_guard lock(mu_);
  changing_locked();
  if (auto it = m_.find(id); it != m_.end()) it->second.last_seen = now;
}

std::int64_t PairedStore::last_seen(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? 0 : it->second.last_seen;
}

std::optional<PairedDevice> PairedStore::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  return find_locked(id);
}

std::string PairedStore::perm(std::string_view id, std::string_view share_id) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return {};
  auto g = it->second.grants.find(std::string(share_id));
  return g == it->second.grants.end() ? std::string() : g->second;
}

std::vector<PairedDevice> PairedStore::list_paired() const {
  std::lock_guard lock(mu_);
  return sorted_locked();
}

PairedStore::Listing PairedStore::listing() const {
  std::lock_guard lock(mu_);
  if (listing_.revision != revision_ || !listing_.devices) {
    listing_ = {revision_, std::make_shared<const std::vector<PairedDevice>>(sorted_locked())};
  }
  return listing_;
}

void PairedStore::changing_locked() {
  ++revision_;
  listing_.devices.reset();
}

std::vector<PairedDevice> PairedStore::sorted_locked() const {
  std::vector<PairedDevice> out;
  out.reserve(m_.size());
  for (const auto& [id, d] : m_) out.push_back(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const PairedDevice& a, const PairedDevice& b) { return a.added < b.added; });
  return out;
}

std::optional<PairedDevice> PairedStore::find_locked(std::string_view id) const {
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void PairedStore::restore_locked(const std::string& id, std::optional<PairedDevice> before) {
  if (before)
    m_.insert_or_assign(id, std::move(*before));
  else
    m_.erase(id);
}

Result<void> PairedStore::save_locked() {
  (void)util::make_dir_all(dir_, 0700);  // a failure shows in the write
  return util::write_file_atomic(path_, encode_paired_file(sorted_locked()), 0600);
}

PairedStore::AddResult PairedStore::add_device(const PairedDevice& d) {
  AddResult out;
  {
    std::lock_guard lock(mu_);
    if (m_.size() >= kMaxDevices) return {AddStatus::Full, {}};
    changing_locked();
    std::optional<PairedDevice> before = find_locked(d.id);
    m_.insert_or_assign(d.id, d);
    if (auto saved = save_locked(); !saved) {
      restore_locked(d.id, std::move(before));
      out = {AddStatus::SaveFailed, saved.error()};
    }
  }
  if (out.status == AddStatus::SaveFailed) emit(ev::SavePairedFailed{out.error});
  return out;
}

Result<void> PairedStore::set_grant(const std::string& peer, const std::string& share_id, std::string perm) {
  if (perm == "none") perm.clear();
  if (!perm.empty() && perm != "r" && perm != "rw") return fail("bad permission");
  if (!hooks_.share_exists || !hooks_.share_exists(share_id)) return fail("unknown share");
  std::string old;
  Result<void> saved;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(peer);
    if (it == m_.end()) return fail("unknown device");
    changing_locked();
    const PairedDevice before = it->second;
    auto& grants = it->second.grants;
    if (auto g = grants.find(share_id); g != grants.end()) old = g->second;
    if (perm.empty())
      grants.erase(share_id);
    else
      grants[share_id] = perm;
    saved = save_locked();
    if (!saved) {
      it->second = before;
      return saved;
    }
  }
  if (hooks_.bump_shares) hooks_.bump_shares();
  if (perm_level(perm) < perm_level(old) && hooks_.close_peer) hooks_.close_peer(peer);
  emit(ev::GrantChanged{peer, share_id, old, perm});
  return saved;
}

Result<void> PairedStore::set_inbox(const std::string& peer, bool allowed) {
  Result<void> saved;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(peer);
    if (it == m_.end()) return fail("unknown device");
    changing_locked();
    const std::optional<bool> before = it->second.inbox;
    it->second.inbox = allowed;
    saved = save_locked();
    if (!saved) {
      it->second.inbox = before;
      return saved;
    }
  }
  if (!allowed && hooks_.close_peer) hooks_.close_peer(peer);
  return saved;
}

void PairedStore::drop_share_grants(const std::string& share_id) {
  std::vector<std::string> touched;
  {
    std::lock_guard lock(mu_);
    changing_locked();
    for (auto& [id, d] : m_) {
      if (d.grants.erase(share_id) > 0) touched.push_back(id);
    }
    if (!touched.empty()) (void)save_locked();
  }
  if (!hooks_.close_peer) return;
  for (const auto& id : touched) hooks_.close_peer(id);
}

Result<bool> PairedStore::remove_paired(const std::string& peer) {
  std::string name;
  Result<void> saved;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(peer);
    if (it == m_.end()) return false;
    changing_locked();
    PairedDevice before = it->second;
    name = it->second.name;
    m_.erase(it);
    saved = save_locked();
    if (!saved) restore_locked(peer, std::move(before));
  }
  if (!saved) {
    emit(ev::SavePairedFailed{saved.error()});
    return std::unexpected(saved.error());
  }
  if (hooks_.close_peer) hooks_.close_peer(peer);
  emit(ev::Revoked{name, peer});
  return true;
}

}  // namespace kb::node
