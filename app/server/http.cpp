#include "app/server/http.hpp"

#include <algorithm>
#include <cctype>

#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

bool same_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Error body_too_large(std::uint64_t limit) {
  return Error(util::sprintf("request body too large (more than %d bytes)", limit));
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_fold(k, name)) return v;
  }
  return {};
}

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [name](const auto& f) { return same_fold(f.first, name); }));
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

Task<Result<std::string>> Request::body(std::size_t limit) {
  if (kept_) {
    if (kept_->size() > limit) co_return fail(body_too_large(limit));
    co_return *kept_;
  }
  if (!read_body) co_return std::string();
  auto task = read_body(limit, false);
  auto got = co_await std::move(task);
  co_return got;
}

Task<Result<std::string>> Request::body_prefix(std::size_t limit) {
  if (kept_) co_return kept_->substr(0, limit);
  if (!read_body) co_return std::string();
  auto task = read_body(limit, true);
  auto got = co_await std::move(task);
  co_return got;
}

Task<Result<std::size_t>> Request::body_some(std::span<char> buf) {
  if (kept_) {
    const std::size_t n = std::min(buf.size(), kept_->size() - kept_at_);
    std::copy_n(kept_->data() + kept_at_, n, buf.data());
    kept_at_ += n;
    co_return n;
  }
  if (!read_some) co_return std::size_t{0};
  auto task = read_some(buf);
  auto got = co_await std::move(task);
  if (got && (taken_ += *got) > cap_) co_return fail(body_too_large(cap_));
  co_return got;
}

void Request::keep_body(std::string body) {
  kept_ = std::move(body);
  kept_at_ = 0;
}

void Response::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& f) { return same_fold(f.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_fold(k, name)) return v;
  }
  return {};
}

void Response::text(int code, std::string_view message) {
  status = code;
  set("Content-Type", "text/plain; charset=utf-8");
  set("X-Content-Type-Options", "nosniff");
  body = std::string(message) + "\n";
}

}  // namespace kb::app
