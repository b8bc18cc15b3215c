// The translation files themselves: their layout, and that all four carry the same keys
// in the same order with the same placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "internal/i18n/i18n.hpp"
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

}  // namespace
}  // namespace kb::i18n
