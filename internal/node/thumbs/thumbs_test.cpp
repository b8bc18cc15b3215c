#include "internal/node/thumbs/thumbs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/thumbs/codec.hpp"
#include "internal/node/thumbs/decode_limit.hpp"
#include "internal/node/thumbs/image.hpp"
#include "internal/node/thumbs/testing/pictures.hpp"
#include "internal/util/async/worker_pool.hpp"

namespace kb::node::thumbs {
namespace {

namespace fs = std::filesystem;
using namespace kb::node::thumbs::testing;

Bytes bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An open file, closed at the end of the scope.
struct OpenFile {
  explicit OpenFile(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

// ---- scaling ----

TEST(Downscale, TargetSizes) {
  struct Case {
    int w, h, max;
    Size want;
  } cases[] = {
      {4000, 3000, 0, {256, 192}}, {4000, 3000, 1000, {512, 384}}, {4000, 3000, 10, {64, 48}},  {100, 50, 0, {100, 50}},
      {100, 50, 100, {100, 50}},   {100, 50, 1000, {100, 50}},     {100, 50, 64, {64, 32}},     {1, 10000, 64, {1, 64}},
      {3000, 4000, 0, {192, 256}}, {10000, 1, 64, {64, 1}},        {300, 300, 256, {256, 256}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_size(c.w, c.h, thumb_bound(c.max)), c.want) << c.w << "x" << c.h << " max " << c.max;
  }
}

Image pixels(int w, int h, std::vector<std::uint8_t> rgba, int left = 0, int top = 0) {
  return Image{w, h, left, top, std::move(rgba)};
}

TEST(Downscale, SamplesPremultipliedColours) {
  struct Case {
    const char* what;
    Image src;
    int bound;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"two pixels averaged", pixels(2, 1, {255, 0, 0, 255, 0, 0, 255, 255}), 1, {127, 0, 127, 255}},
      {"transparent comes out black", pixels(1, 1, {255, 255, 255, 0}), 1, {0, 0, 0, 0}},
      {"alpha premultiplied in 16 bits", pixels(1, 1, {200, 100, 50, 128}), 1, {100, 50, 25, 128}},
      // A box of 8 is sampled every 2nd pixel: only the black ones count.
      {"every quarter of the box",
       pixels(8, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255,
                     0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}),
       1,
       {0, 0, 0, 255}},
      {"an offset rectangle reads its own pixels",
       pixels(2, 2, {10, 0, 0, 255, 30, 0, 0, 255, 50, 0, 0, 255, 70, 0, 0, 255}, 5, 3),
       1,
       {40, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    const Image out = downscale(c.src, c.bound);
    EXPECT_EQ(out.rgba, c.want) << c.what;
  }
}

// ---- making thumbnails ----

class ThumbFiles : public node::testing::TempDir {
 protected:
  fs::path put(const std::string& name, const std::string& data) {
    const fs::path p = dir / name;
    write(p, data);
    return p;
  }
  Result<std::string> make(const fs::path& p, int bound) {
    OpenFile f(p);
    return make_thumb(f.fd, bound);
  }
};

TEST_F(ThumbFiles, DimensionsOfEveryFormat) {
  struct Case {
    int max;
    std::pair<int, int> want;
    bool jpeg_only = false;  // the large picture's other bounds: decoded in full, the same scaling
  };
  struct Picture {
    int w, h;
    std::vector<Case> cases;
  } pictures[] = {
      {4000, 3000, {{0, {256, 192}}, {1000, {512, 384}, true}, {10, {64, 48}, true}}},
      {100, 50, {{0, {100, 50}}, {100, {100, 50}}, {1000, {100, 50}}, {64, {64, 32}}}},
      {1, 10000, {{64, {1, 64}}}},
  };
  for (const auto& p : pictures) {
    const std::string files[] = {jpeg_of(p.w, p.h), png_of(p.w, p.h), gif_of(p.w, p.h, 0, 0, p.w, p.h)};
    const char* names[] = {"jpeg", "png", "gif"};
    for (int i = 0; i < 3; ++i) {
      const fs::path file = put(names[i], files[i]);
      for (const auto& c : p.cases) {
        if (c.jpeg_only && i != 0) continue;
        auto jpeg = make(file, thumb_bound(c.max));
        ASSERT_TRUE(jpeg) << names[i] << " " << p.w << "x" << p.h << ": " << jpeg.error().message();
        EXPECT_LE(jpeg->size(), kMaxThumbBytes);
        EXPECT_EQ(jpeg_size(*jpeg), c.want) << names[i] << " " << p.w << "x" << p.h << " max " << c.max;
      }
    }
  }
}

TEST_F(ThumbFiles, ScaledJpegDecodeKeepsTheColours) {
  // A JPEG decoded at 1/8 must give the same picture as the full decode, scaled: the
  // corners of the pattern keep their colours.
  auto jpeg = make(put("p.jpg", jpeg_of(4000, 3000)), 256);
  ASSERT_TRUE(jpeg);
  auto img = decode(bytes_of(*jpeg), {256, 192});
  ASSERT_TRUE(img);
  ASSERT_EQ((Size{img->width, img->height}), (Size{256, 192}));
  const auto at = [&](int x, int y, int c) {
    return img->rgba[(static_cast<std::size_t>(y) * img->width + x) * 4 + c];
  };
  EXPECT_LT(at(0, 0, 0), 24);     // left: no red
  EXPECT_GT(at(255, 0, 0), 230);  // right: full red
  EXPECT_GT(at(0, 191, 1), 230);  // bottom: full green
}

TEST_F(ThumbFiles, GifFirstFrameAtItsPosition) {
  // A 20×10 frame at (30, 40) of a 100×100 screen: the thumbnail is the frame's.
  auto jpeg = make(put("a.gif", gif_of(100, 100, 30, 40, 20, 10)), 256);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg_size(*jpeg), (std::pair{20, 10}));
  auto frame = decode(bytes_of(gif_of(100, 100, 30, 40, 20, 10)), {20, 10});
  ASSERT_TRUE(frame);
  EXPECT_EQ((std::vector<int>{frame->left, frame->top, frame->width, frame->height}),
            (std::vector<int>{30, 40, 20, 10}));
  // The transparent index reads as transparent black; the others are opaque.
  auto clear = decode(bytes_of(gif_of(4, 1, 0, 0, 4, 1, 1)), {4, 1});
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255}));
}

TEST_F(ThumbFiles, RefusesBrokenAndHostilePictures) {
  const std::string jpeg = jpeg_of(640, 480), png = png_of(640, 480), gif = gif_of(640, 480, 0, 0, 640, 480);
  // An 8×8 JPEG whose frame header claims 8000×7000.
  std::string huge_jpeg = jpeg_of(8, 8);
  const auto sof = huge_jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge_jpeg.replace(sof + 5, 4, std::string("\x1b\x58\x1f\x40", 4));  // height 7000, width 8000
  struct Case {
    const char* what;
    std::string data;
    std::string error;  // empty: any error
  } cases[] = {
      {"text named .jpg", "just some words, not a picture\n", "unknown image format"},
      {"empty file", "", "unknown image format"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), ""},
      {"truncated png", png.substr(0, png.size() / 2), ""},
      {"truncated gif", gif.substr(0, gif.size() / 2), ""},
      {"jpeg header only", jpeg.substr(0, 200), ""},
      {"too many pixels (jpeg)", huge_jpeg, "image too large"},
      {"too many pixels (gif screen)", gif_of(8000, 7000, 0, 0, 8, 8), "image too large"},
      {"gif frame larger than its screen", gif_of(10, 10, 0, 0, 20, 20), ""},
      {"gif frame beyond its screen", gif_of(10, 10, 5, 5, 8, 8), ""},
      {"gif screen of width 0", gif_of(0, 10, 0, 0, 1, 1), ""},
  };
  for (const auto& c : cases) {
    auto r = make(put("x.jpg", c.data), 256);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xffffffff;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST_F(ThumbFiles, TooManyPixelsPng) {
  // An 8×8 PNG whose header (with a valid checksum) claims 8000×7000: refused from the
  // header, before anything is decoded.
  std::string png = png_of(8, 8);
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  png.replace(16, 8, be32(8000) + be32(7000));          // IHDR width and height
  png.replace(29, 4, be32(crc32(png.substr(12, 17))));  // type and data
  auto r = make(put("big.png", png), 256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image too large");
}

// ---- the cache and the operation ----

class ThumbCache : public ThumbFiles {
 protected:
  void SetUp() override {
    ThumbFiles::SetUp();
    cache = dir / "data" / "thumbcache";
    thumbs = std::make_unique<Thumbs>(cache, pool);
  }
  Result<std::string> get(const fs::path& p, int bound) {
    OpenFile f(p);
    struct stat st {};
    ::fstat(f.fd, &st);
    return run(io, thumbs->thumbnail(f.fd, p.string(), st, bound));
  }
  ThumbAnswer serve(const fs::path& p, int max, const std::string& peer = "peer-a") {
    OpenFile f(p);
    return run(io, thumbs->serve(f.fd, p.string(), max, slots, peer));
  }
  std::vector<fs::path> cache_files() {
    std::vector<fs::path> out;
    if (fs::exists(cache)) {
      for (const auto& e : fs::directory_iterator(cache)) out.push_back(e.path());
    }
    return out;
  }

  fs::path cache;
  asio::io_context io;
  util::WorkerPool pool{2};
  PeerSlots slots{kThumbsPerPeer};
  std::unique_ptr<Thumbs> thumbs;
};

TEST_F(ThumbCache, HitNewTimeAndNewBound) {
  const fs::path pic = put("a.jpg", jpeg_of(800, 600));
  auto first = get(pic, 256);
  ASSERT_TRUE(first);
  EXPECT_EQ(thumbs->made(), 1u);
  struct stat pst {};
  ASSERT_EQ(::stat(pic.c_str(), &pst), 0);
  const fs::path file =
      cache / cache_name(pic.string(), pst.st_size,
                         static_cast<std::int64_t>(pst.st_mtim.tv_sec) * 1'000'000'000 + pst.st_mtim.tv_nsec, 256);
  ASSERT_EQ(cache_files(), std::vector<fs::path>{file});
  struct stat cst {};
  ASSERT_EQ(::stat(file.c_str(), &cst), 0);
  EXPECT_EQ(cst.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);

  // A hit: nothing made, the file's time becomes its last use.
  const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  auto again = get(pic, 256);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(thumbs->made(), 1u);
  ASSERT_EQ(::stat(file.c_str(), &cst), 0);
  EXPECT_GT(cst.st_mtim.tv_sec, 1'000'000);

  // The picture saved again (new time): made anew under another name.
  const timespec later[2] = {{2'000'000, 5}, {2'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pic.c_str(), later, 0), 0);
  ASSERT_TRUE(get(pic, 256));
  EXPECT_EQ(thumbs->made(), 2u);
  EXPECT_EQ(cache_files().size(), 2u);

  // Another bound: another file.
  auto bigger = get(pic, 512);
  ASSERT_TRUE(bigger);
  EXPECT_EQ(thumbs->made(), 3u);
  EXPECT_EQ(cache_files().size(), 3u);
  EXPECT_EQ(jpeg_size(*bigger), (std::pair{512, 384}));

  // An empty cache file is no hit.
  for (const auto& f : cache_files()) std::ofstream(f, std::ios::trunc);
  ASSERT_TRUE(get(pic, 512));
  EXPECT_EQ(thumbs->made(), 4u);
}

TEST(CacheName, HashOfPathSizeTimeAndBound) {
  // SHA-256 of "/p/a.jpg\x00" "12\x00" "34\x00" "256", first 12 bytes.
  const std::string name = cache_name("/p/a.jpg", 12, 34, 256);
  EXPECT_EQ(name.size(), 28u);
  EXPECT_TRUE(name.ends_with(".jpg"));
  EXPECT_NE(name, cache_name("/p/a.jpg", 12, 34, 255));
  EXPECT_NE(name, cache_name("/p/a.jpg", 12, 35, 256));
  EXPECT_NE(name, cache_name("/p/a.jpg", 13, 34, 256));
  EXPECT_NE(name, cache_name("/p/b.jpg", 12, 34, 256));
  // Fields joined by zero bytes, so shifting digits between fields changes the name.
  EXPECT_NE(cache_name("/p/a.jpg", 1, 234, 256), cache_name("/p/a.jpg", 12, 34, 256));
}

// Cache files of `mib` MiB each (sparse: only their sizes count), oldest first.
std::vector<fs::path> fill_cache(const fs::path& cache, int count, int mib) {
  fs::create_directories(cache);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path p = cache / ("f" + std::to_string(i) + ".jpg");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(mib) << 20), 0);
    ::close(fd);
    const timespec t[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    files.push_back(p);
  }
  return files;
}

TEST_F(ThumbCache, TrimDeletesTheOldestDownTo160MiB) {
  // 21 files of 10 MiB: 210 MiB. The five oldest go, leaving exactly 160 MiB.
  const auto files = fill_cache(cache, 21, 10);
  thumbs->trim();
  for (int i = 0; i < 21; ++i) EXPECT_EQ(fs::exists(files[i]), i >= 5) << files[i];

  // 150 MiB: nothing goes.
  fs::remove_all(cache);
  const auto small = fill_cache(cache, 15, 10);
  thumbs->trim();
  for (const auto& f : small) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(ThumbCache, FirstNewThumbnailStartsATrim) {
  const auto files = fill_cache(cache, 21, 10);
  ASSERT_TRUE(get(put("a.png", png_of(300, 200)), 256));
  pool.shutdown();  // waits for the trim it started
  // 210 MiB and the new thumbnail: six old files go, the new one stays.
  for (int i = 0; i < 21; ++i) EXPECT_EQ(fs::exists(files[i]), i >= 6) << files[i];
  EXPECT_EQ(cache_files().size(), 16u);
}

TEST_F(ThumbCache, ServeAnswersTheRefusalCodes) {
  const fs::path pic = put("a.jpg", jpeg_of(400, 300));
  fs::create_directories(dir / "folder.jpg");
  ::mkfifo((dir / "pipe.jpg").c_str(), 0600);
  struct Case {
    const char* what;
    fs::path path;
    std::string_view code;
  } cases[] = {
      {"picture", pic, ""},
      {"folder", dir / "folder.jpg", "not_found"},
      {"fifo", dir / "pipe.jpg", "not_found"},
      {"other extension", put("a.txt", jpeg_of(40, 30)), "unsupported"},
      {"text named .jpg", put("t.jpg", "hello"), "unsupported"},
      {"too many pixels", put("big.gif", gif_of(8000, 7000, 0, 0, 4, 4)), "unsupported"},
      {"upper-case extension", put("B.JPEG", jpeg_of(40, 30)), ""},
  };
  for (const auto& c : cases) {
    const ThumbAnswer a = serve(c.path, 0);
    EXPECT_EQ(a.code, c.code) << c.what;
    EXPECT_EQ(a.jpeg.empty(), !c.code.empty()) << c.what;
  }
  // A file above 60 MiB is refused without being read.
  const fs::path big = dir / "huge.png";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, kMaxSourceBytes + 1);
  EXPECT_EQ(serve(big, 0).code, "unsupported");
  EXPECT_EQ(slots.used("peer-a"), 0u);
}

TEST_F(ThumbCache, BusyWhenThePeerHoldsEverySlot) {
  const fs::path pic = put("a.jpg", jpeg_of(400, 300));
  for (int i = 0; i < kThumbsPerPeer; ++i) ASSERT_TRUE(slots.acquire("peer-a"));
  EXPECT_EQ(serve(pic, 0, "peer-a").code, "busy");
  EXPECT_EQ(serve(pic, 0, "peer-b").code, "");
  slots.release("peer-a");
  EXPECT_EQ(serve(pic, 0, "peer-a").code, "");
  EXPECT_EQ(slots.used("peer-a"), static_cast<std::size_t>(kThumbsPerPeer - 1));
}

TEST(Thumbable, Extensions) {
  for (const char* yes : {"a.jpg", "a.JPEG", "dir.x/b.png", "c.Gif", "d.tar.jpg"}) EXPECT_TRUE(thumbable(yes)) << yes;
  for (const char* no : {"a.webp", "jpg", "a.jpg/b", "dir.jpg/readme", "a.jpg.txt", ".", ""}) {
    EXPECT_FALSE(thumbable(no)) << no;
  }
}

TEST(Bound, DefaultAndClamp) {
  const std::pair<int, int> cases[] = {{0, 256}, {-5, 256}, {1, 64}, {64, 64}, {300, 300}, {512, 512}, {513, 512}};
  for (auto [max, want] : cases) EXPECT_EQ(thumb_bound(max), want) << max;
}

// ---- the node-wide decode limit ----

TEST(DecodeLimit, WaitersGetPlacesInTurn) {
  asio::io_context io;
  DecodeLimit limit(1);
  std::vector<int> order;
  auto holder = [&](int id, asio::steady_timer& gate) -> Task<void> {
    auto h = co_await limit.acquire();
    EXPECT_TRUE(h);
    order.push_back(id);
    EXPECT_EQ(limit.held(), 1u);
    co_await gate.async_wait(use_tuple);
  };
  asio::steady_timer g1(io, Clock::time_point::max()), g2(io, Clock::time_point::max()),
      g3(io, Clock::time_point::max());
  asio::co_spawn(io, holder(1, g1), asio::detached);
  asio::co_spawn(io, holder(2, g2), asio::detached);
  asio::co_spawn(io, holder(3, g3), asio::detached);
  io.poll();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(limit.waiting(), 2u);
  g1.cancel();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  g2.cancel();
  io.poll();
  g3.cancel();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(limit.held(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
}

}  // namespace
}  // namespace kb::node::thumbs
