#include "internal/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include "internal/i18n/detail/lookup.hpp"

namespace kb::i18n {
namespace {

struct LookupCase {
  std::string_view lang;
  std::string_view key;
  std::string_view want;
};

TEST(Translate, TextsInEveryLanguageAndFallbacks) {
  const LookupCase cases[] = {
      {"en", "tray.quit", "Quit"},
      {"fi", "tray.quit", "Lopeta"},
      {"et", "tray.quit", "Välju"},
      {"sv", "tray.quit", "Avsluta"},
      {"en", "tray.open", "Open Kitebarrow"},
      {"fi", "remote.defname", "Koti"},
      {"et", "remote.defname", "Kodu"},
      {"sv", "remote.defname", "Hem"},
      {"en", "recv.pickTitle", "Choose the folder for received files"},
      {"sv", "share.pickTitle", "Välj en mapp att dela"},
      // A code that is not offered reads English; codes compare exactly.
      {"de", "tray.quit", "Quit"},
      {"EN", "tray.quit", "Quit"},
      {"Fi", "tray.quit", "Quit"},
      {"", "tray.quit", "Quit"},
      // A key without a text gives the key, in every language.
      {"en", "no.such.key", "no.such.key"},
      {"fi", "err.emptymsg", "err.emptymsg"},
      {"sv", "err.replyfail", "err.replyfail"},
      {"et", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T(c.lang, c.key), c.want) << c.lang << " " << c.key;
  }
}

TEST(Translate, ToastTitleFilledInEveryLanguage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"en", "Message from Kitchen PC"},
      {"fi", "Viesti lähettäjältä Kitchen PC"},
      {"et", "Sõnum saatjalt Kitchen PC"},
      {"sv", "Meddelande från Kitchen PC"},
  };
  for (const auto& [lang, want] : cases) {
    EXPECT_EQ(fill(T(lang, "msg.toastTitle"), {{"name", "Kitchen PC"}}), want) << lang;
  }
  EXPECT_EQ(fill(T("fi", "xfer.failed"), {{"why", "levy täynnä"}}), "Epäonnistui: levy täynnä");
}

TEST(Translate, FileLookupFailuresGiveTheKey) {
  struct Case {
    std::string_view file;
    std::string_view key;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"a": "x", "b": "y"})", "b", "y"},
      {R"({"a": ""})", "a", "a"},              // empty text
      {R"({"a": null})", "a", "a"},            // null is an empty text
      {R"({"a": "x", "b": null})", "a", "x"},  // and spoils nothing else
      {R"({"a": "x", "b": 1})", "a", "a"},     // one non-text value spoils the file
      {R"({"a": "x", "b": {"c": "d"}})", "a", "a"},
      {R"({"a": "x", "a": "z"})", "a", "z"},  // the later of two wins
      {R"(["a"])", "a", "a"},
      {R"({"a": "x")", "a", "a"},
      {"", "a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::text_of(c.file, c.key), c.want) << c.file;
  }
}

TEST(Translate, RawFilesByCode) {
  const auto en = JSON("en");
  ASSERT_TRUE(en.has_value());
  const auto fi = JSON("fi");
  ASSERT_TRUE(fi.has_value());
  EXPECT_NE(*en, *fi);
  for (std::string_view code : {"EN", "", "de", "en-US", "fi "}) {
    const auto got = JSON(code);
    ASSERT_TRUE(got.has_value()) << code;
    EXPECT_EQ(*got, *en) << code;
  }
  EXPECT_TRUE(en->starts_with("{\n \""));
}

TEST(Fill, Placeholders) {
  const Vars vars{{"name", "Anna"}, {"n", "3"}, {"id", "{name}"}};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hello {name}", "Hello Anna"},
      {"{name} and {name}", "Anna and Anna"},
      {"{n}{n}", "33"},
      {"{missing} stays", "{missing} stays"},
      {"value {id} is not scanned again", "value {name} is not scanned again"},
      {"{ name }", "{ name }"},
      {"{}", "{}"},
      {"{name", "{name"},
      {"{{name}}", "{Anna}"},
      {"no braces", "no braces"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(fill(text, vars), want) << text;
  }
}

TEST(Languages, OfferedCodesAndDefault) {
  ASSERT_EQ(Languages.size(), 4u);
  EXPECT_EQ(Languages[0].code, "en");
  EXPECT_EQ(Languages[0].name, "English");
  EXPECT_EQ(Languages[1].code, "fi");
  EXPECT_EQ(Languages[1].name, "Suomi");
  EXPECT_EQ(Languages[2].code, "et");
  EXPECT_EQ(Languages[2].name, "Eesti");
  EXPECT_EQ(Languages[3].code, "sv");
  EXPECT_EQ(Languages[3].name, "Svenska");

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"fi", "fi"}, {"sv", "sv"}, {"et", "et"}, {"en", "en"}, {"de", "en"}, {"", "en"}, {"FI", "en"}, {"zh", "en"},
  };
  for (const auto& [ui, want] : cases) {
    EXPECT_EQ(default_language(ui), want) << ui;
  }
}

}  // namespace
}  // namespace kb::i18n
