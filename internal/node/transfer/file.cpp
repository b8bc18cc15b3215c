// "/fernhold/file/0.2.0" on a home: a name line, an 8-byte size, the content; one answer
// line. What fails leaves nothing behind in the receive folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "internal/node/transfer/file_copy.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/node/transfer/transfer_service.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/deadline_io.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kNameLimit = 4096;
constexpr auto kReplyWriteTimeout = 10s;

// ".incoming-" and 16 random hex digits and ".part", created new (never through a link).
struct PartFile {
  std::filesystem::path path;
  int fd = -1;

  ~PartFile() { discard(); }
  void discard() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!path.empty()) ::unlink(std::exchange(path, {}).c_str());
  }
  // The file stays: only the descriptor closes.
  void keep() { path.clear(); }
};

bool create_part(const std::filesystem::path& dir, PartFile& part) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t r = rng();
    const auto name = ".incoming-" + p2p::hex_encode({reinterpret_cast<const std::uint8_t*>(&r), sizeof r}) + ".part";
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      part.path = path;
      part.fd = fd;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The sender went away before its name line: the stream ended or was reset.
bool sender_gone(const Error& e) { return e.is(p2p::ErrEof) || e.is(p2p::ErrReset) || e.is(ErrUnexpectedEof); }

}  // namespace

Task<void> TransferService::handle_file(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const p2p::PeerId& peer = info.conn.peer;
  const std::string id = peer.to_base58();
  PartFile part;
  // The transfer slot, given back before a refusal goes out so that a sender who retries at
  // once finds it free, and at the latest when the handler ends.
  struct Slot {
    FileSlots* slots = nullptr;
    const std::string& peer;
    void give_back() {
      if (slots) slots->release(peer);
      slots = nullptr;
    }
    ~Slot() { give_back(); }
  } slot{nullptr, id};
  std::optional<DiskReserve::Claim> room;  // from the space check until the handler ends
  // Every refusal: its event, then the reason on the wire; nothing of the file stays.
  auto refuse = [&](ev::Refusal refusal, std::string_view reason) -> Task<void> {
    part.discard();
    room.reset();
    slot.give_back();
    emit(ev::FileRejected{refusal, id, std::string(reason)});
    const std::string answer = "FILE_ERR: " + std::string(reason);
    co_await reject_stream(std::move(s), answer);
  };

  if (!file_slots().try_acquire(id)) {
    co_await refuse(ev::Refusal::busy, "busy, try again later");
    co_return;
  }
  slot.slots = &file_slots();

  s->set_deadline(Clock::now() + opt_.header_timeout);
  BufReader r(*s);
  auto line = co_await read_line(r, kNameLimit);
  if (!line) {
    if (!line.error().is(ErrLineTooLong) && sender_gone(line.error())) {
      emit(ev::SenderAborted{id, line.error().cause() ? *line.error().cause() : line.error()});
      co_await s->close();
      co_return;
    }
    co_await refuse(ev::Refusal::bad_name, "bad file name");
    co_return;
  }
  const std::string name = sanitize_file_name(*line);

  std::array<std::uint8_t, 8> size_field{};
  auto got = co_await r.read_full(size_field);
  if (!got) {
    co_await refuse(ev::Refusal::bad_size, "bad size header");
    co_return;
  }
  std::uint64_t raw = 0;
  for (auto b : size_field) raw = raw << 8 | b;
  const auto size = static_cast<std::int64_t>(raw);
  const std::int64_t max = opt_.max_file_size();
  if (size < 0) {
    co_await refuse(ev::Refusal::bad_size, "bad size");
    co_return;
  }
  if (size > max) {
    const std::string reason = util::sprintf("too large (%d > %d bytes)", size, max);
    co_await refuse(ev::Refusal::too_large, reason);
    co_return;
  }

  const std::filesystem::path dir = opt_.recv_dir ? opt_.recv_dir() : std::filesystem::path();
  (void)util::make_dir_all(dir, 0700);
  // Counted against the reserve beside what the files already on their way in still announce.
  struct stat folder {};
  room = disk_reserve_.claim(::stat(dir.c_str(), &folder) == 0 ? folder.st_dev : dev_t{}, size, opt_.reserve_bytes,
                             [&] { return opt_.free_bytes(dir); });
  if (!room) {
    co_await refuse(ev::Refusal::no_space, "not enough free space on host");
    co_return;
  }
  if (dir.empty() || !create_part(dir, part)) {
    co_await refuse(ev::Refusal::save, "cannot create file");
    co_return;
  }

  // Content: the idle deadline moves before every read of the stream. The copy runs beside
  // the connection's strand and writes what each read gave, so the stream is read again
  // at once instead of waking the reader several times for one full chunk.
  s->set_deadline(Clock::time_point::max());
  DeadlineReader content(r, *s, opt_.idle_timeout);
  auto copy = copy_into_file(content, part.fd, size, kCopyChunk, ChunkFill::as_read, {},
                             [&room](std::int64_t total) { room->written(total); });
  const FileCopy copied = co_await run_copy(ex_, std::move(copy));
  const std::int64_t have = copied.written;
  if (copied.write_errno != 0) {
    co_await refuse(ev::Refusal::save, "write failed");
    co_return;
  }
  if (have < size) {
    const std::string reason = util::sprintf("transfer incomplete (%d of %d bytes)", have, size);
    co_await refuse(ev::Refusal::incomplete, reason);
    co_return;
  }
  // On the worker pool: a sync can take long on a real disk.
  const int fd = part.fd;
  const auto synced = co_await opt_.workers->run([fd] { return ::fsync(fd) == 0; });
  if (!synced || !*synced || ::close(std::exchange(part.fd, -1)) != 0) {
    co_await refuse(ev::Refusal::save, "write failed");
    co_return;
  }
  auto saved = rename_unique(part.path, dir, name);
  if (!saved) {
    co_await refuse(ev::Refusal::save, "save failed");
    co_return;
  }
  part.keep();

  if (name != *line) emit(ev::NameSanitized{*line, *saved});
  emit(ev::File{*saved, have, id});
  s->set_write_deadline(Clock::now() + kReplyWriteTimeout);
  const std::string answer = util::sprintf("FILE_OK: saved %s (%d bytes)\n", *saved, have);
  const p2p::BytesView wire(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  (void)co_await s->write(wire);
  co_await s->close();
}

}  // namespace kb::node
