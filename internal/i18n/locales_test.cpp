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
#include "internal/util/sys/files.hpp"
#include "internal/util/text/json.hpp"
#include "internal/util/text/text.hpp"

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

// This program runs on Linux: no text speaks of Windows, its drive letters, its backslash
// paths or its program files.
TEST(Locales, TextsFitThisPlatform) {
  for (const auto& lang : Languages) {
    for (const auto& [key, text] : pairs_of(lang.code)) {
      const std::string lower = util::ascii_lower(text);
      EXPECT_EQ(lower.find("windows"), std::string::npos) << lang.code << " " << key << ": " << text;
      EXPECT_EQ(text.find('\\'), std::string::npos) << lang.code << " " << key << ": " << text;
      EXPECT_EQ(lower.find(".exe"), std::string::npos) << lang.code << " " << key << ": " << text;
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
      {"err.generic", "Something went wrong."},
      {"err.unknown", "Please try again."},
      {"err.offline", "The Kitebarrow app is not running."},
      {"err.nohost", "Connect and select a home device first."},
      {"err.pairoff", "Connecting is not on."},
      {"err.r.pairoff",
       "The home device is not ready to connect. Press \u201cConnect a new device\u201d on it and try again."},
      {"err.s.incomplete", "The transfer was interrupted. Try again \u2013 it continues where it stopped."},
      {"err.folderpath", "Folder not found. Check the path, e.g. /home/anna/Pictures."},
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
  ASSERT_EQ(list.size(), 808u);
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
  const std::set<std::string> words = {"code", "date", "dir",  "error", "exe",   "file",  "folder", "home",
                                       "id",   "ip",   "link", "list",  "m",     "mode",  "msg",    "n",
                                       "name", "old",  "p",    "pct",   "ports", "reply", "s",      "share",
                                       "size", "text", "time", "to",    "total", "v",     "why"};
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
// prefix completed at run time. Four keys deliberately have no text.
TEST(Locales, KeysTheSourcesNameHaveTexts) {
  std::set<std::string> have;
  for (const auto& [key, text] : pairs_of("en")) have.insert(key);
  const std::set<std::string> without_text = {"err.emptymsg", "err.replyfail", "ev.devopen", "ev.devmoved"};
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

// The page's script: its lookups t(…) and th(…) and every other literal shaped like a key
// of a family the files hold. The script is read as a token stream (comments, strings,
// template literals and regular expressions told apart), so the way a call is written
// (quotes, spacing, line breaks) does not matter.
struct JsToken {
  enum Kind { kWord, kPunct, kString, kTemplate } kind;
  std::string text;  // a template: the text before its first substitution
};

std::vector<JsToken> js_tokens(std::string_view src) {
  std::vector<JsToken> out;
  std::vector<int> template_depths;  // brace depth at each open "${"
  int depth = 0;
  const std::set<std::string_view> before_regex = {"return",     "typeof", "case",  "in",    "of",    "void", "delete",
                                                   "instanceof", "new",    "throw", "yield", "await", "else", "do"};
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  // Scans template text from i (just past "`" or a closing "}"); returns the text and whether
  // a substitution follows.
  auto template_part = [&](std::size_t& i) {
    std::string text;
    while (i < src.size()) {
      if (src[i] == '\\' && i + 1 < src.size()) {
        text += src.substr(i, 2);
        i += 2;
      } else if (src[i] == '`') {
        ++i;
        return std::pair(text, false);
      } else if (src.compare(i, 2, "${") == 0) {
        i += 2;
        template_depths.push_back(++depth);
        return std::pair(text, true);
      } else {
        text += src[i++];
      }
    }
    return std::pair(text, false);
  };
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (src.compare(i, 2, "//") == 0) {
      i = std::min(src.size(), src.find('\n', i));
    } else if (src.compare(i, 2, "/*") == 0) {
      i = std::min(src.size(), src.find("*/", i + 2) + 2);
    } else if (word_char(c)) {
      std::size_t end = i;
      while (end < src.size() && word_char(src[end])) ++end;
      out.push_back({JsToken::kWord, std::string(src.substr(i, end - i))});
      i = end;
    } else if (c == '\'' || c == '"') {
      std::string text;
      for (++i; i < src.size() && src[i] != c && src[i] != '\n'; ++i) {
        if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
        text += src[i];
      }
      ++i;
      out.push_back({JsToken::kString, text});
    } else if (c == '`') {
      ++i;
      auto [text, more] = template_part(i);
      out.push_back({more ? JsToken::kTemplate : JsToken::kString, text});
    } else if (c == '}' && !template_depths.empty() && template_depths.back() == depth) {
      template_depths.pop_back();
      --depth;
      ++i;
      template_part(i);  // the rest of the template says nothing about keys
    } else if (c == '/' && (out.empty() ||
                            (out.back().kind == JsToken::kPunct && out.back().text != ")" && out.back().text != "]" &&
                             out.back().text != "}") ||
                            (out.back().kind == JsToken::kWord && before_regex.contains(out.back().text)))) {
      // A regular expression: up to the "/" that is neither escaped nor inside a class.
      bool in_class = false;
      for (++i; i < src.size() && src[i] != '\n'; ++i) {
        if (src[i] == '\\')
          ++i;
        else if (src[i] == '[')
          in_class = true;
        else if (src[i] == ']')
          in_class = false;
        else if (src[i] == '/' && !in_class)
          break;
      }
      ++i;
      out.push_back({JsToken::kString, ""});
    } else {
      if (c == '{') ++depth;
      if (c == '}') --depth;
      out.push_back({JsToken::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool is_punct(const std::vector<JsToken>& tokens, std::size_t i, std::string_view p) {
  return i < tokens.size() && tokens[i].kind == JsToken::kPunct && tokens[i].text == p;
}

// One lookup t('key', {…}) or th(…) with a literal key.
struct JsLookup {
  std::string key;
  bool prefix = false;      // completed at run time ('x.' + v, `x.${v}`)
  bool known_vars = false;  // no second argument, or a record literal without spreads
  std::set<std::string> vars;
};

std::vector<JsLookup> js_lookups(const std::vector<JsToken>& tk) {
  std::vector<JsLookup> out;
  for (std::size_t i = 0; i + 2 < tk.size(); ++i) {
    if (tk[i].kind != JsToken::kWord || (tk[i].text != "t" && tk[i].text != "th")) continue;
    if (i > 0 && (is_punct(tk, i - 1, ".") || (tk[i - 1].kind == JsToken::kWord && tk[i - 1].text == "function")))
      continue;
    if (!is_punct(tk, i + 1, "(") || (tk[i + 2].kind != JsToken::kString && tk[i + 2].kind != JsToken::kTemplate))
      continue;
    JsLookup call;
    call.key = tk[i + 2].text;
    std::size_t at = i + 3;
    call.prefix = tk[i + 2].kind == JsToken::kTemplate || is_punct(tk, at, "+") || call.key.ends_with('.');
    if (is_punct(tk, at, ")")) {
      call.known_vars = true;
    } else if (is_punct(tk, at, ",") && is_punct(tk, at + 1, "{")) {
      // The record's own names: a name or string before ":" or a lone name, at its top level.
      call.known_vars = true;
      int nest = 0;
      for (std::size_t j = at + 2; j < tk.size(); ++j) {
        const JsToken& x = tk[j];
        if (x.kind == JsToken::kPunct && (x.text == "{" || x.text == "(" || x.text == "["))
          ++nest;
        else if (x.kind == JsToken::kPunct && (x.text == ")" || x.text == "]"))
          --nest;
        else if (x.kind == JsToken::kPunct && x.text == "}" && nest-- == 0)
          break;
        else if (nest == 0 && is_punct(tk, j, ".") && is_punct(tk, j + 1, "."))
          call.known_vars = false;
        else if (nest == 0 && x.kind != JsToken::kPunct && (is_punct(tk, j - 1, "{") || is_punct(tk, j - 1, ",")) &&
                 (is_punct(tk, j + 1, ":") || is_punct(tk, j + 1, ",") || is_punct(tk, j + 1, "}")))
          call.vars.insert(x.text);
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

TEST(Locales, ScriptScannerReadsLookups) {
  const std::string src = R"js(
    // t('comment.key') in a comment, and a 'stray quote
    const re = /["'`]/g, half = 4 / 2, q = "it's";  /* t("block.comment") */
    x.t('not.a.lookup'); function t(key, vars) {}
    t( "a.one" ) + th(`a.two`, { n: f({ z: 1 }), 'm': 2, name }) + t('a.pre.' + v) + t(`a.tpl.${v}`, {...o});
    const s = `a ${ {b: '}'}.b } tail`; t('a.after', {v});
  )js";
  struct Want {
    std::string key;
    bool prefix, known_vars;
    std::set<std::string> vars;
  };
  const Want want[] = {
      {"a.one", false, true, {}},      {"a.two", false, true, {"n", "m", "name"}},
      {"a.pre.", true, false, {}},     {"a.tpl.", true, false, {}},
      {"a.after", false, true, {"v"}},
  };
  const auto got = js_lookups(js_tokens(src));
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].prefix, want[i].prefix) << want[i].key;
    EXPECT_EQ(got[i].known_vars, want[i].known_vars) << want[i].key;
    EXPECT_EQ(got[i].vars, want[i].vars) << want[i].key;
  }
}

// Every key the page's script names has a text: lookups with a literal key, prefixes completed
// at run time, and any other literal shaped like a key of a family the files hold (keys handed
// to helpers, tables of keys). A lookup fills exactly the placeholders its text holds.
TEST(Locales, KeysThePageScriptNamesHaveTexts) {
  const Pairs en = pairs_of("en");
  std::map<std::string, std::string> texts(en.begin(), en.end());
  std::set<std::string> families;
  for (const auto& [key, text] : en) families.insert(key.substr(0, key.find('.')));
  auto has_prefix = [&](const std::string& prefix) {
    const auto it = texts.lower_bound(prefix);
    return it != texts.end() && it->first.starts_with(prefix) && it->first.size() > prefix.size();
  };
  const std::set<std::string> without_text = {"err.emptymsg", "err.replyfail", "ev.devopen", "ev.devmoved"};
  const std::regex key_shape(R"([a-z][A-Za-z0-9]*(\.[A-Za-z0-9_]+)*\.[A-Za-z0-9_]*)");

  // The page's script is its entry and the modules beside it.
  std::vector<JsToken> tokens = js_tokens(source_file("web/app.js"));
  std::vector<std::filesystem::path> modules;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KB_SOURCE_DIR) / "web/ui")) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") modules.push_back(entry.path());
  }
  std::sort(modules.begin(), modules.end());
  EXPECT_FALSE(modules.empty()) << "no modules of the page's script";
  for (const auto& m : modules) {
    auto more = js_tokens(source_file(std::filesystem::relative(m, KB_SOURCE_DIR).string()));
    tokens.insert(tokens.end(), more.begin(), more.end());
  }
  const auto lookups = js_lookups(tokens);
  for (const JsLookup& call : lookups) {
    if (call.prefix) {
      EXPECT_TRUE(has_prefix(call.key)) << "no key begins with " << call.key;
      continue;
    }
    const auto it = texts.find(call.key);
    if (it == texts.end()) {
      ADD_FAILURE() << call.key << " is looked up but has no text";
      continue;
    }
    const auto held = placeholders(it->second);
    for (const auto& v : call.vars) EXPECT_TRUE(held.contains("{" + v + "}")) << call.key << " fills {" << v << "}";
    if (call.known_vars) {
      for (const auto& p : held)
        EXPECT_TRUE(call.vars.contains(p.substr(1, p.size() - 2))) << call.key << " leaves " << p;
    }
  }
  EXPECT_GE(lookups.size(), 5u) << "the script's lookups were not found";

  std::size_t literals = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const JsToken& x = tokens[i];
    if ((x.kind != JsToken::kString && x.kind != JsToken::kTemplate) || !std::regex_match(x.text, key_shape) ||
        !families.contains(x.text.substr(0, x.text.find('.'))))
      continue;
    ++literals;
    if (x.kind == JsToken::kTemplate || x.text.ends_with('.') || is_punct(tokens, i + 1, "+"))
      EXPECT_TRUE(has_prefix(x.text)) << "no key begins with " << x.text;
    else
      EXPECT_TRUE(texts.contains(x.text) || without_text.contains(x.text)) << x.text << " has no text";
  }
  EXPECT_GE(literals, lookups.size());
}

}  // namespace
}  // namespace kb::i18n
