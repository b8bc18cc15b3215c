// Thumbnails of pictures in folder shares and their disk cache in the data folder
// ("thumbcache"): small JPEG images made once per picture version and bound, kept until
// the cache outgrows its size and the oldest files go.
//
// The share server's "thumb" operation resolves the path inside its share, opens the
// file there without blocking and hands it to Thumbs::serve, which answers the JPEG
// bytes to send or the error code of the refusal.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/node/gate/limiter.hpp"
#include "internal/node/thumbs/decode_limit.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/async/worker_pool.hpp"

namespace kb::node::thumbs {

inline constexpr std::int64_t kMaxSourceBytes = 62'914'560;  // 60 MiB
inline constexpr std::size_t kMaxThumbBytes = 65'536;
inline constexpr int kDefaultBound = 256, kMinBound = 64, kMaxBound = 512;
inline constexpr std::int64_t kTrimAbove = 209'715'200, kTrimTo = 167'772'160;  // 200 and 160 MiB
inline constexpr std::size_t kDecodesAtOnce = 2;                                // node-wide; a decode may need 200 MB
inline constexpr int kThumbsPerPeer = 8;  // the size of the node's thumbnail PeerSlots

// Whether a name may have a thumbnail: its extension is ".jpg", ".jpeg", ".png" or
// ".gif" in any letter case.
bool thumbable(std::string_view name);

// The bound for a request's "max": 256 for 0 or less, then within 64 to 512.
int thumb_bound(int max);

// The cache file's name for one version of a picture and a bound: 24 hexadecimal digits
// of SHA-256 over path, size, time (nanoseconds since 1970) and bound, then ".jpg".
std::string cache_name(std::string_view path, std::int64_t size, std::int64_t mtime_ns, int bound);

// Makes a thumbnail of the picture open as `fd`, read from its start: header checks,
// decode, downscale to `bound`, JPEG at the first quality that fits 65,536 bytes.
// Blocks; run it on a worker.
Result<std::string> make_thumb(int fd, int bound);

// What the "thumb" operation answers: the JPEG bytes, or the refusal's error code.
struct ThumbAnswer {
  std::string jpeg;
  std::string_view code;  // empty when `jpeg` holds the thumbnail
};

class Thumbs {
 public:
  // `cache_dir` is the data folder's "thumbcache"; it is made when first written.
  // Decodes run on `workers`, at most `decodes` at once; the pool outlives this object's
  // calls (a trim posted to it keeps what it needs).
  Thumbs(std::filesystem::path cache_dir, util::WorkerPool& workers, std::size_t decodes = kDecodesAtOnce);
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  // The "thumb" operation on a resolved path. `fd` is the target opened read-only
  // beneath its share (never a blocking open) and stays the caller's; `path` is its
  // resolved absolute path, `max` the request's "max", `peer` the asking device's id
  // and `slots` the node's thumbnail slots. In order: anything but a regular file is
  // "not_found"; a name that is not thumbable or a file above 60 MiB "unsupported"; a
  // peer holding all its slots "busy" (the slot is held until the answer is made);
  // any failure to make the thumbnail "unsupported".
  Task<ThumbAnswer> serve(int fd, std::string path, int max, PeerSlots& slots, std::string peer);

  // The thumbnail of one version of a picture (`st` from fstat of `fd`): from the cache,
  // whose file then counts as used now, or newly made and stored. Every 50th new one
  // (the 1st, 51st, ...) starts a trim on the workers.
  Task<Result<std::string>> thumbnail(int fd, std::string path, struct stat st, int bound);

  // One trim: when the cache holds more than 200 MiB, deletes its least recently used
  // files until at most 160 MiB remain. Trims never overlap. Blocks.
  void trim();

  // Thumbnails made (not found in the cache) since construction.
  std::uint64_t made() const { return made_.load(); }
  const std::filesystem::path& cache_dir() const { return shared_->dir; }

 private:
  struct Shared {
    std::filesystem::path dir;
    std::mutex trim_mu;
  };
  static void trim_cache(Shared& s);

  std::shared_ptr<Shared> shared_;
  util::WorkerPool& workers_;
  DecodeLimit decodes_;
  std::atomic<std::uint64_t> made_{0};
};

}  // namespace kb::node::thumbs
