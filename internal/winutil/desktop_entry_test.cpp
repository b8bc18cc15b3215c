#include "internal/winutil/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace kb::winutil {
namespace {

TEST(DesktopEntry, TextForAPlainPath) {
  const auto text = desktop_entry("/opt/kitebarrow/kitebarrow");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kitebarrow\n"
            "Comment=Kitebarrow pairing link\n"
            "Exec=\"/opt/kitebarrow/kitebarrow\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/fernhold;\n");
  EXPECT_EQ(protocol_command("/opt/kitebarrow/kitebarrow"), "\"/opt/kitebarrow/kitebarrow\" \"%1\"");
}

TEST(DesktopEntry, ExecLineQuotingRoundTrips) {
  struct Case {
    std::string exe;
    std::string exec_line;  // as written in the file
  };
  const Case cases[] = {
      {"/usr/bin/kitebarrow", R"(Exec="/usr/bin/kitebarrow" %u)"},
      {"/home/me/My Apps/kitebarrow", R"(Exec="/home/me/My Apps/kitebarrow" %u)"},
      {"/x/say \"hi\"", R"(Exec="/x/say \\"hi\\"" %u)"},
      {"/x/$HOME/`id`", R"(Exec="/x/\\$HOME/\\`id\\`" %u)"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash" %u)"},
      {"/x/100%/%u", R"(Exec="/x/100%%/%%u" %u)"},
      {"/x/äö/ünï", R"(Exec="/x/äö/ünï" %u)"},
  };
  for (const auto& c : cases) {
    const auto text = desktop_entry(c.exe);
    ASSERT_TRUE(text.has_value()) << c.exe;
    EXPECT_NE(text->find("\n" + c.exec_line + "\n"), std::string::npos) << *text;
    EXPECT_EQ(desktop_entry_program(*text), c.exe) << c.exe;
  }
}

TEST(DesktopEntry, RefusesPathsItCannotWrite) {
  for (std::string_view exe :
       {"", "kitebarrow", "./kitebarrow", "/x/new\nline", "/x/tab\there", "/x/\x7f", "/x/\xff\xfe"}) {
    EXPECT_FALSE(desktop_entry(exe).has_value()) << exe;
  }
}

TEST(DesktopEntry, ReadsOnlyAProgramFollowedByTheLink) {
  struct Case {
    std::string_view entry;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=\"/a/b\" %u\n", "/a/b"},
      {"[Desktop Entry]\r\nExec = \"/a/b\" %u\r\n", "/a/b"},
      {"[Desktop Entry]\nExec=/a/b %u\n", "/a/b"},
      {"[Desktop Entry]\nExec=/a/100%%/b %u", "/a/100%/b"},
      {"[Desktop Entry]\nExec=\"/a/b\"   %u  \n", "/a/b"},
      // Anything else is not our command.
      {"[Desktop Entry]\nExec=\"/a/b\" %U\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/b\" \"%u\"\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/b\" %%u\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/b\" --new %u\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/b\"\n", std::nullopt},
      {"[Desktop Entry]\nExec=b %u\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/b %u\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/b\"x %u\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/a/\\q\" %u\n", std::nullopt},
      {"[Desktop Entry]\nName=x\n", std::nullopt},
      {"[Other]\nExec=\"/a/b\" %u\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_entry_program(c.entry), c.want) << c.entry;
  }
}

}  // namespace
}  // namespace kb::winutil
