#include "internal/lan/identify/ident_cache.hpp"

#include <chrono>
#include <vector>

#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/json.hpp"

namespace kb::lan {

namespace {

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keys are matched without regard to letter case and a value of another type is left
// empty, as the file was always read.
IdentEntry ident_entry_from(const util::Json& j) {
  IdentEntry e;
  for (const auto& [key, value] : j.items()) {
    const std::string k = ascii_lower(key);
    if (k == "seen") {
      if (value.is_number_integer()) e.seen = value.get<std::int64_t>();
      continue;
    }
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (k == "brand") e.brand = text;
    if (k == "model") e.model = text;
    if (k == "name") e.name = text;
    if (k == "type") e.type = text;
    if (k == "mac") e.mac = text;
  }
  return e;
}

bool fresh_entry(const IdentEntry& e, std::int64_t now) { return now - e.seen <= kIdentMaxAgeSeconds; }

}  // namespace

IdentCache::IdentCache(std::filesystem::path path, UnixClock now)
    : path_(std::move(path)), now_(now ? std::move(now) : UnixClock(system_unix_seconds)) {}

void IdentCache::reset(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  loaded_ = false;
  map_.clear();
}

std::map<std::string, IdentEntry> IdentCache::entries() {
  std::lock_guard lock(mu_);
  load_locked();
  return map_;
}

void IdentCache::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  auto text = util::read_file(path_);
  if (!text) return;
  auto parsed = util::parse_json(*text);
  if (!parsed || !parsed->is_object()) return;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_object()) map_[key] = ident_entry_from(value);
  }
}

std::string ident_cache_json(const std::map<std::string, IdentEntry>& entries) {
  util::Json j = util::Json::object();
  for (const auto& [key, e] : entries) {
    util::Json o = util::Json::object();
    o["brand"] = e.brand;
    if (!e.model.empty()) o["model"] = e.model;
    if (!e.name.empty()) o["name"] = e.name;
    if (!e.type.empty()) o["type"] = e.type;
    if (!e.mac.empty()) o["mac"] = e.mac;
    o["seen"] = e.seen;
    j[key] = std::move(o);
  }
  return util::dump_compact(j);
}

void IdentCache::save_locked() {
  if (path_.empty()) return;
  // A failed write keeps the cache in memory; the next change saves it again.
  (void)util::write_file_atomic(path_, ident_cache_json(map_), 0600);
}

void IdentCache::apply(Collector& c) {
  std::lock_guard records(c.mu);
  std::vector<Device*> rest;
  {
    std::lock_guard lock(mu_);
    load_locked();
    const std::int64_t now = now_();
    bool changed = false;
    for (auto& [ip, d] : c.m) {
      if (d.fp.brand.empty()) {
        rest.push_back(&d);
        continue;
      }
      IdentEntry e{d.fp.brand, d.fp.model, d.fp.name, d.fp.typ, norm_mac(d.mac), now};
      if (!e.mac.empty()) map_["mac:" + e.mac] = e;
      map_["ip:" + d.ip] = e;
      changed = true;
    }
    changed |= std::erase_if(map_, [&](const auto& kv) { return !fresh_entry(kv.second, now); }) > 0;
    if (changed) save_locked();
  }
  for (Device* d : rest) {
    if (d->role == "self" || d->role == "router") continue;
    const FpResult hit = cached(*d);
    if (hit.brand.empty()) continue;
    if (d->brand.empty() || d->brand == hit.brand || hit.brand == "MHI") {
      apply_fp(*d, hit);
      d->fp = {};
    }
  }
}

FpResult IdentCache::cached(const Device& d) {
  std::lock_guard lock(mu_);
  load_locked();
  const std::string mac = norm_mac(d.mac);
  const IdentEntry* used = nullptr;
  if (!mac.empty()) {
    if (const auto it = map_.find("mac:" + mac); it != map_.end()) used = &it->second;
  }
  if (used == nullptr) {
    if (const auto it = map_.find("ip:" + d.ip); it != map_.end()) {
      const IdentEntry& e = it->second;
      if (mac.empty() || e.mac.empty() || e.mac == mac) used = &e;
    }
  }
  if (used == nullptr || !fresh_entry(*used, now_())) return {};
  return {used->brand, used->model, used->name, used->type};
}

IdentCache& shared_ident_cache() {
  static IdentCache cache;
  return cache;
}

}  // namespace kb::lan
