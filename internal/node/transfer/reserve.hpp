// Room on a volume promised to files on their way in. Each running upload or received file
// holds a claim on its volume for the bytes it announced and has not written yet; a new
// one is let in only when the free space, less every claim there and its own bytes, still
// leaves the reserve. So files received side by side together never eat into the reserve.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kb::node {

class DiskReserve {
 public:
  // The bytes one file still announces; given back when it goes.
  class Claim {
   public:
    Claim(Claim&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), dev_(o.dev_), left_(o.left_), bytes_(o.bytes_) {}
    Claim& operator=(Claim o) noexcept {
      std::swap(owner_, o.owner_);
      std::swap(dev_, o.dev_);
      std::swap(left_, o.left_);
      std::swap(bytes_, o.bytes_);
      return *this;
    }
    ~Claim();
    // `total` bytes of the file are on the disk now: the claim shrinks by what they took.
    void written(std::int64_t total);

   private:
    friend DiskReserve;
    Claim(DiskReserve* owner, dev_t dev, std::int64_t bytes) : owner_(owner), dev_(dev), left_(bytes), bytes_(bytes) {}
    DiskReserve* owner_;
    dev_t dev_;
    std::int64_t left_, bytes_;
  };

  // A claim of `bytes` on the volume `dev`, unless `free` (the free bytes there now, -1
  // when unknown) less the claims on it and `bytes` falls below `reserve`. Unknown free
  // space, and a reserve of 0 or less, let every file in.
  std::optional<Claim> claim(dev_t dev, std::int64_t bytes, std::int64_t reserve,
                             const std::function<std::int64_t()>& free);

  // What the claims on `dev` still announce.
  std::int64_t pending(dev_t dev) const;

 private:
  void give_back(dev_t dev, std::int64_t bytes);

  mutable std::mutex mu_;
  std::map<dev_t, std::int64_t> pending_;  // volumes with claims
};

}  // namespace kb::node
