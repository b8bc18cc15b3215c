#include "internal/node/shares/share_server.hpp"

#include <gtest/gtest.h>

#include "internal/node/shares/paths.hpp"

namespace kb::node {
namespace {

TEST(ShareHelpers, MimeOf) {
  const std::string_view table = "# comment\ntext/css; charset=utf-8 css\napplication/zip zip ZIPX\n";
  const struct {
    const char* name;
    const char* mime;
  } rows[] = {
      {"a.JPG", "image/jpeg"},
      {"b.jpeg", "image/jpeg"},
      {"c.mkv", "video/x-matroska"},
      {"d.txt", "text/plain"},
      {"e.css", "text/css"},
      {"f.zipx", "application/zip"},
      {"noext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"dir.d\\file", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& row : rows) EXPECT_EQ(mime_of(row.name, table), row.mime) << row.name;
}

TEST(ShareHelpers, EtagAndPartName) {
  struct stat st {};
  st.st_size = 255;
  st.st_mtim.tv_sec = 1;
  st.st_mtim.tv_nsec = 10;
  EXPECT_EQ(etag_of(st), "ff-3b9aca0a");
  const auto a = part_name_for("peer", "/srv/x", "a.txt", 10);
  EXPECT_EQ(a, part_name_for("peer", "/srv/x", "a.txt", 10));
  EXPECT_TRUE(a.starts_with(".incoming-") && a.ends_with(".part") && a.size() == 10 + 16 + 5) << a;
  for (const auto& other :
       {part_name_for("peer", "/srv/x", "a.txt", 11), part_name_for("peer2", "/srv/x", "a.txt", 10),
        part_name_for("peer", "/srv/y", "a.txt", 10), part_name_for("peer", "/srv/x", "b.txt", 10)}) {
    EXPECT_NE(a, other);
  }
}

TEST(ShareHelpers, CursorAndLowerCase) {
  EXPECT_EQ(parse_cursor(""), 0);
  EXPECT_EQ(parse_cursor("200"), 200);
  for (auto bad : {"-1", "x", "1x", " 1", "99999999999999999999", "-"}) EXPECT_FALSE(parse_cursor(bad)) << bad;
  EXPECT_EQ(lower_text("ÄBC.JPG"), "äbc.jpg");
  EXPECT_EQ(lower_text("ΣΑΣ"), "σασ");
  EXPECT_EQ(lower_text("a\xff"), "a\xEF\xBF\xBD");
}

TEST(ShareHelpers, ParseRequest) {
  auto r = parse_share_req(util::Json{{"OP", "ls"}, {"share", "s_1"}, {"limit", 5}, {"length", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "ls");
  EXPECT_EQ(r->limit, 5);
  EXPECT_FALSE(r->length);
  for (const auto& bad : {util::Json{{"op", 1}}, util::Json{{"limit", 1.5}}, util::Json::array()}) {
    EXPECT_FALSE(parse_share_req(bad)) << bad.dump();
  }
}

std::vector<LsEntry> files(int n, std::size_t name_len = 5) {
  std::vector<LsEntry> out;
  for (int i = 0; i < n; ++i) {
    LsEntry e;
    const auto digits = std::to_string(i);
    e.name = std::string(name_len - digits.size(), '0') + digits;
    out.push_back(e);
  }
  return out;
}

TEST(ShareHelpers, PagesAndFit) {
  const auto all = files(1000);
  auto first = ls_page(all, 0, 0);
  EXPECT_EQ(first["entries"].size(), 200u);
  EXPECT_EQ(first["next"], "200");
  EXPECT_EQ(first["total"], 1000);
  auto end = ls_page(all, 1000, 0);
  EXPECT_EQ(end["entries"].size(), 0u);
  EXPECT_EQ(end["next"], "");
  EXPECT_EQ(ls_page(all, 900, 1000)["entries"].size(), 100u);
  // Names of 250 bytes: 500 of them do not fit one frame.
  const auto big = files(600, 250);
  auto page = ls_page(big, 10, 500);
  const auto n = page["entries"].size();
  EXPECT_LT(n, 500u);
  EXPECT_LE(util::dump_compact(page).size(), 65536u);
  EXPECT_EQ(page["next"], std::to_string(10 + n));
  EXPECT_EQ(n, 125u) << "halved from 500 until it fits";
}

TEST(ShareHelpers, SortWords) {
  auto mk = [](std::string n, bool dir, std::int64_t size, std::int64_t mt) {
    LsEntry e;
    e.name = std::move(n);
    e.dir = dir;
    e.size = size;
    e.mtime_ns = mt;
    return e;
  };
  const std::vector<LsEntry> in{mk("B", false, 1, 3), mk("a", false, 3, 1), mk("c", false, 2, 2), mk("z", true, 0, 0),
                                mk("b", false, 1, 3)};
  const struct {
    const char* sort;
    std::vector<std::string> order;
  } rows[] = {
      {"", {"z", "a", "B", "b", "c"}},          {"name_desc", {"z", "c", "B", "b", "a"}},
      {"mtime_asc", {"z", "a", "c", "B", "b"}}, {"mtime_desc", {"z", "B", "b", "c", "a"}},
      {"size_desc", {"z", "a", "c", "B", "b"}}, {"bogus", {"z", "a", "B", "b", "c"}},
  };
  for (const auto& row : rows) {
    auto e = in;
    sort_entries(e, row.sort);
    std::vector<std::string> got;
    for (const auto& x : e) got.push_back(x.name);
    EXPECT_EQ(got, row.order) << row.sort;
  }
}

}  // namespace
}  // namespace kb::node
