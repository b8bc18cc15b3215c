#include "app/server/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kb::app {
namespace {

// Runs the reader over `body` handed out `chunk` bytes at a time; gives every part as
// "name|filename|content" or the first error as "error: ...".
std::vector<std::string> parts(const std::string& body, std::size_t chunk) {
  asio::io_context io;
  std::vector<std::string> out;
  auto run = [&]() -> Task<void> {
    std::size_t at = 0;
    MultipartReader r("b0undary", [&](std::span<char> buf) -> Task<Result<std::size_t>> {
      const std::size_t n = std::min({chunk, buf.size(), body.size() - at});
      std::memcpy(buf.data(), body.data() + at, n);
      at += n;
      co_return n;
    });
    for (;;) {
      auto next = r.next_part();
      auto p = co_await std::move(next);
      if (!p) {
        out.push_back("error: " + p.error().message());
        co_return;
      }
      if (!*p) co_return;
      std::string content;
      std::array<char, 5> buf;  // small reads cross every boundary case
      for (;;) {
        auto read = r.read(buf);
        auto n = co_await std::move(read);
        if (!n) {
          out.push_back("error: " + n.error().message());
          co_return;
        }
        if (*n == 0) break;
        content.append(buf.data(), *n);
      }
      out.push_back((*p)->name + "|" + (*p)->filename + "|" + content);
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return out;
}

std::string part(const std::string& disposition, const std::string& content) {
  return "--b0undary\r\nContent-Disposition: " + disposition + "\r\nContent-Type: text/plain\r\n\r\n" + content +
         "\r\n";
}

TEST(Multipart, PartsInOrderAtEveryChunkSize) {
  const std::string tricky = "a\r\n--b0undar\r\n-b0undary \r\n--b0undaryless? no\r";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"two fields",
       part(R"(form-data; name="id")", " 12D3 ") + part(R"(form-data; name="file"; filename="a.txt")", tricky) +
           "--b0undary--\r\n",
       {"id|| 12D3 ", "file|a.txt|" + tricky}},
      {"preamble and epilogue", "ignored\r\n" + part("form-data; name=x", "1") + "--b0undary--\r\nepilogue", {"x||1"}},
      {"empty content and transport padding",
       "--b0undary  \r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b0undary--",
       {"e||"}},
      {"quoted and extended names",
       part(R"(form-data; name="f"; filename="say \"hi\".txt"; filename*=UTF-8''na%C3%AFve.txt)", "z") + "--b0undary--",
       {"f|na\xc3\xafve.txt|z"}},
      {"unescaped windows path",
       part(R"(form-data; name="f"; filename="C:\dir\a.txt")", "p") + "--b0undary--",
       {"f|C:\\dir\\a.txt|p"}},
      {"no parts", "--b0undary--\r\n", {}},
      {"body ends inside a part",
       part("form-data; name=x", "cut") + "--b0und",
       {"error: multipart: unexpected end of body"}},
      {"headers too large",
       "--b0undary\r\nX-Long: " + std::string(kMaxPartHeader, 'h') + "\r\n\r\nx\r\n--b0undary--",
       {"error: multipart: part headers too large"}},
      {"no boundary at all", "just text", {"error: multipart: unexpected end of body"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{70000}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(parts(c.body, chunk), c.want);
    }
  }
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string content_type;
    std::string want;  // or the error text
  };
  const std::vector<Case> cases{
      {"multipart/form-data; boundary=----WebKitFormBoundaryx7", "----WebKitFormBoundaryx7"},
      {R"(Multipart/Form-Data; Boundary="a b:c")", "a b:c"},
      {"text/plain", "request Content-Type isn't multipart/form-data"},
      {"", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "multipart boundary too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const auto got = form_boundary(c.content_type);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kb::app
