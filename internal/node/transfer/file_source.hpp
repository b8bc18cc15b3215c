// What a file send reads from: a byte reader that may be able to seek, so that a second
// attempt over a fresh connection starts again from the same place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "internal/node/wire/bufreader.hpp"

namespace kb::node {

// Bytes per read and write while a file's body is copied, on either side of a transfer.
inline constexpr std::size_t kCopyChunk = 256 * 1024;

class FileSource : public Reader {
 public:
  // Moves the read position (whence as for lseek) and gives the new offset; a source
  // that cannot seek fails.
  virtual Result<std::int64_t> seek(std::int64_t offset, int whence);
};

// A regular file opened for reading; the descriptor closes with the object.
class FdSource final : public FileSource {
 public:
  // Fails for anything but a regular file (a FIFO is never opened blocking).
  static Result<std::unique_ptr<FdSource>> open(const std::filesystem::path& path);
  explicit FdSource(int fd) : fd_(fd) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Result<std::int64_t> seek(std::int64_t offset, int whence) override;
  // The file's size at open.
  std::int64_t size() const;

 private:
  int fd_;
};

}  // namespace kb::node
