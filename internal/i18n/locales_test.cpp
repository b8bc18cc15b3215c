// The translation files themselves: their layout, that all four carry the same keys in
// the same order with the same placeholders, the list of keys, the fixed English texts and
// each key's placeholders (testing/keys.txt, fixed_en.json, placeholders.txt), where markup
// may stand, and that every key the program's own code looks up has a text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "internal/i18n/i18n.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"

namespace kb::i18n {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(std::string_view code) {
  const auto bytes = JSON(code);
  EXPECT_TRUE(bytes.has_value()) << code;
  if (!bytes) return {};
  const auto doc = util::parse_json(*bytes);
  EXPECT_TRUE(doc.has_value() && doc->is_object()) << code;
  if (!doc || !doc->is_object()) return {};
  Pairs out;
  for (const auto& [k, v] : doc->items()) {
    EXPECT_TRUE(v.is_string()) << code << " " << k;
    out.emplace_back(k, v.is_string() ? v.get<std::string>() : "");
  }
  return out;
}

// Every "{word}" of letters in the text.
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> out;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end > open + 1 && end < text.size() && text[end] == '}') out.insert(text.substr(open, end - open + 1));
  }
  return out;
}

TEST(Locales, SameKeysOrderAndPlaceholdersInEveryLanguage) {
  const Pairs en = pairs_of("en");
  ASSERT_FALSE(en.empty());
  for (const auto& lang : Languages) {
    const Pairs other = pairs_of(lang.code);
    ASSERT_EQ(other.size(), en.size()) << lang.code;
    for (std::size_t i = 0; i < en.size(); ++i) {
      EXPECT_EQ(other[i].first, en[i].first) << lang.code << " at " << i;
      EXPECT_FALSE(other[i].second.empty()) << lang.code << " " << other[i].first;
      EXPECT_EQ(placeholders(other[i].second), placeholders(en[i].second)) << lang.code << " " << en[i].first;
    }
  }
}

TEST(Locales, FileLayout) {
  for (const auto& lang : Languages) {
    const std::string_view text = *JSON(lang.code);
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << lang.code;
    ASSERT_TRUE(text.starts_with("{\n")) << lang.code;
    ASSERT_TRUE(text.ends_with("\n}")) << lang.code;
    std::string_view body = text.substr(2, text.size() - 4);
    std::size_t lines = 0;
    while (!body.empty()) {
      const std::size_t nl = body.find('\n');
      const std::string_view line = body.substr(0, nl);
      EXPECT_TRUE(line.starts_with(" \"") && !line.starts_with("  ")) << lang.code << ": " << line;
      EXPECT_EQ(line.find("\": \""), line.find("\":")) << lang.code << ": " << line;
      EXPECT_EQ(line.ends_with(","), nl != std::string_view::npos) << lang.code << ": " << line;
      EXPECT_EQ(line.find('<'), std::string_view::npos) << "markup in " << lang.code << ": " << line;
      ++lines;
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    }
    EXPECT_EQ(lines, pairs_of(lang.code).size()) << lang.code;
  }
}

TEST(Locales, KeysTheApplicationUses) {
  const Pairs en = pairs_of("en");
  auto text = [&](std::string_view key) -> std::string {
    auto it = std::ranges::find_if(en, [&](const auto& p) { return p.first == key; });
    return it == en.end() ? std::string("<missing>") : it->second;
  };
  // The texts the application looks up itself, and the error texts fixed for the page.
  const std::pair<std::string_view, std::string_view> pinned[] = {
      {"tray.open", "Open Kitebarrow"},
      {"tray.quit", "Quit"},
      {"msg.toastTitle", "Message from {name}"},
      {"recv.pickTitle", "Choose the folder for received files"},
      {"share.pickTitle", "Choose a folder to share"},
      {"set.dlPick", "Choose the download folder"},
      {"remote.defname", "Home"},
      {"devp.noAccess", "Open this device from the Kitebarrow app."},
      {"err.generic", "Something went wrong: {msg}"},
      {"err.unknown", "Please try again."},
      {"err.offline", "The Kitebarrow app is not running."},
      {"err.nohost", "Connect and select a home device first."},
      {"err.pairoff", "Connecting is not on."},
      {"err.r.pairoff",
       "The home device is not ready to connect. Press \u201cConnect a new device\u201d on it and try again."},
      {"err.s.incomplete", "The transfer was interrupted. Try again \u2013 it continues where it stopped."},
      {"err.folderpath", "Folder not found. Check the path, e.g. C:\\Pictures."},
      {"err.update", "The update could not be installed"},
  };
  for (const auto& [key, want] : pinned) EXPECT_EQ(text(key), want) << key;

  // Every code the application's API answers with, and the event keys given texts.
  const std::string_view codes[] = {
      "err.badpair",       "err.ownpair",       "err.nohost",          "err.pairoff",
      "err.sharingoff",    "err.mailInvalid",   "err.mailOffline",     "err.mailLimit",
      "err.mailClock",     "err.mailFailed",    "err.connect",         "err.self",
      "err.empty",         "err.identity",      "err.relaylimited",    "err.send",
      "err.relayaddr",     "err.nofile",        "err.fw.mode",         "err.s.oldhost",
      "err.s.io_error",    "err.s.busy",        "err.s.not_found",     "err.update",
      "err.r.notpaired",   "err.r.ratelimited", "err.r.codecancelled", "err.r.wrongcode",
      "err.r.codeexpired", "err.r.pairoff",     "err.r.toomany",       "err.r.toolarge",
      "err.r.nospace",     "err.r.busy",        "err.r.hostrefused",   "ev.pairfail",
  };
  for (std::string_view key : codes) EXPECT_NE(text(key), "<missing>") << key;
  EXPECT_EQ(placeholders(text("ev.paired")), std::multiset<std::string>{"{name}"});
  EXPECT_EQ(placeholders(text("ev.pairlegacy")), std::multiset<std::string>{"{id}"});

  // These two codes deliberately have no text: the page shows "err.unknown" for them.
  EXPECT_EQ(text("err.emptymsg"), "<missing>");
  EXPECT_EQ(text("err.replyfail"), "<missing>");
}

std::string source_file(const std::string& rel) {
  auto text = util::read_file(std::filesystem::path(KB_SOURCE_DIR) / rel);
  EXPECT_TRUE(text.has_value()) << rel;
  return text ? *text : std::string();
}

// The keys every file holds, in their one order.
std::vector<std::string> listed_keys() {
  std::vector<std::string> out;
  std::istringstream in(source_file("internal/i18n/testing/keys.txt"));
  for (std::string key; in >> key;) out.push_back(key);
  return out;
}

TEST(Locales, HoldTheListedKeysInOrder) {
  const std::vector<std::string> list = listed_keys();
  ASSERT_EQ(list.size(), 804u);
  ASSERT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size()) << "a key listed twice";
  std::vector<std::string> have;
  for (const auto& [key, text] : pairs_of("en")) have.push_back(key);
  for (std::size_t i = 0; i < std::min(have.size(), list.size()); ++i) ASSERT_EQ(have[i], list[i]) << "at " << i;
  EXPECT_EQ(have.size(), list.size());
}

// Each key's placeholders are those filled where the text is shown (testing/placeholders.txt:
// a key and its words per line; a key not named there has none). The other languages are
// held to English by SameKeysOrderAndPlaceholdersInEveryLanguage.
TEST(Locales, PlaceholdersAreTheOnesFilled) {
  std::map<std::string, std::set<std::string>> filled;
  std::istringstream in(source_file("internal/i18n/testing/placeholders.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    auto& set = filled[key];
    while (words >> word) set.insert("{" + word + "}");
  }
  ASSERT_GT(filled.size(), 60u);
  for (const auto& [key, text] : pairs_of("en")) {
    const auto it = filled.find(key);
    const auto words = placeholders(text);
    const std::set<std::string> want = it == filled.end() ? std::set<std::string>{} : it->second;
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()), want) << key;
  }
}

TEST(Locales, FixedEnglishTexts) {
  const auto fixed = util::parse_json(source_file("internal/i18n/testing/fixed_en.json"));
  ASSERT_TRUE(fixed.has_value() && fixed->is_object());
  ASSERT_EQ(fixed->size(), 68u);
  const Pairs en = pairs_of("en");
  for (const auto& [key, want] : fixed->items()) {
    auto it = std::ranges::find_if(en, [&](const auto& p) { return p.first == key; });
    ASSERT_NE(it, en.end()) << key;
    EXPECT_EQ(it->second, want.get<std::string>()) << key;
  }
}

TEST(Locales, MarkupAndPlaceholdersOnlyWhereAllowed) {
  const std::set<std::string> words = {"code", "date",  "dir",   "error", "exe",  "file", "folder", "home",
                                       "id",   "ip",    "link",  "list",  "m",    "mode", "msg",    "n",
                                       "name", "old",   "p",     "pct",   "ports", "reply", "s",    "share",
                                       "size", "text",  "time",  "to",    "total", "v",    "why"};
  ASSERT_EQ(words.size(), 31u);
  const std::set<std::string_view> bold_keys = {"pair.step1", "pair.step2", "addHome.s1", "addHome.s2"};
  for (const auto& lang : Languages) {
    for (const auto& [key, text] : pairs_of(lang.code)) {
      const std::string where = std::string(lang.code) + " " + key;
      // Bold, accent and line break: present in the keys named for them, nowhere else.
      const bool bold = bold_keys.contains(key), accent = key == "onb.hero", line_break = key == "pair.shareBody";
      const std::size_t stars = [&] {
        std::size_t n = 0;
        for (std::size_t at = text.find("**"); at != std::string::npos; at = text.find("**", at + 2)) ++n;
        return n;
      }();
      EXPECT_EQ(stars > 0, bold) << where;
      EXPECT_EQ(stars % 2, 0u) << "unpaired ** in " << where;
      const std::size_t open = text.find("[["), close = text.find("]]");
      EXPECT_EQ(open != std::string::npos, accent) << where;
      EXPECT_EQ(close != std::string::npos, accent) << where;
      if (accent) {
        EXPECT_LT(open, close) << where;
      }
      EXPECT_EQ(text.find('\n') != std::string::npos, line_break) << where;
      EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return c == '\n' || static_cast<unsigned char>(c) >= 0x20; }))
          << "control character in " << where;
      EXPECT_EQ(text.find_first_of("<>"), std::string::npos) << "markup in " << where;

      // Every brace opens a placeholder of the known words.
      for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
        const std::size_t end = text.find('}', at);
        ASSERT_NE(end, std::string::npos) << where;
        EXPECT_TRUE(words.contains(text.substr(at + 1, end - at - 1)))
            << text.substr(at, end - at + 1) << " in " << where;
      }
      EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}')) << where;
    }
  }
}

// Keys written in the program's own sources: the texts the application looks up, the
// error codes it answers with and the event keys it logs. A literal ending in a dot is a
// prefix completed at run time. Three codes deliberately have no text.
TEST(Locales, KeysTheSourcesNameHaveTexts) {
  std::set<std::string> have;
  for (const auto& [key, text] : pairs_of("en")) have.insert(key);
  const std::set<std::string> without_text = {"err.emptymsg", "err.replyfail", "ev.devopen"};
  // T(<language expression>, "key"), the language expression holding at most one level of
  // parentheses; matched only where a call of T starts, up to the end of its statement.
  const std::regex lookup(R"re(^T\((?:[^;()]|\([^()]*\))*?,\s*"([^"]+)"\s*\))re");
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::size_t lookups = 0, codes = 0;
  namespace fs = std::filesystem;
  for (const char* top : {"app", "internal"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(KB_SOURCE_DIR) / top)) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
      if (name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp") ||
          path.string().find("/testing/") != std::string::npos)
        continue;
      const std::string text = util::read_file(path).value_or("");
      auto check = [&](const std::string& key) {
        EXPECT_TRUE(have.contains(key)) << key << " named in " << fs::relative(path, KB_SOURCE_DIR);
      };
      for (std::size_t at = text.find("T("); at != std::string::npos; at = text.find("T(", at + 2)) {
        if (at > 0 && ident(text[at - 1])) continue;
        const std::string call = text.substr(at, text.find(';', at) - at);
        std::smatch m;
        if (!std::regex_search(call, m, lookup)) continue;
        ++lookups;
        check(m[1]);
      }
      // String literals "err.<word>…" and "ev.<word>…"; one ending in a dot is a prefix.
      for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        if (text.compare(at + 1, 4, "err.") != 0 && text.compare(at + 1, 3, "ev.") != 0) continue;
        const std::size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        const std::string key = text.substr(at + 1, end - at - 1);
        at = end;
        if (key.ends_with('.') || !std::ranges::all_of(key, [&](char c) { return ident(c) || c == '.'; })) continue;
        ++codes;
        if (!without_text.contains(key)) check(key);
      }
    }
  }
  EXPECT_GE(lookups, 3u) << "the lookups of the application were not found";
  EXPECT_GT(codes, 50u) << "the sources were not found";
}

}  // namespace
}  // namespace kb::i18n
