// The receive-folder routes against the recording platform fake.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/api_server.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {
namespace {

using test_support::ApiServer;
using util::Json;

struct RecvRoutes : ApiServer {
  Json call(const std::string& path, int status = 200) {
    const auto a = api("POST", path);
    EXPECT_EQ(a.status, status) << path << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
};

TEST_F(RecvRoutes, OpenCreatesTheFolderAndHandsItToTheShell) {
  const auto recv = dir.path() / "not" / "yet";
  ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.recv_dir = recv.string(); }));
  EXPECT_EQ(call("/api/recv/open"), (Json{{"ok", "1"}}));
  EXPECT_TRUE(std::filesystem::is_directory(recv));
  EXPECT_EQ((std::filesystem::status(recv).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  ASSERT_EQ(platform.calls("shellOpen").size(), 1u);
  EXPECT_EQ(platform.calls("shellOpen")[0].args, std::vector<std::string>{recv.string()});

  platform.answer([](winutil::FakeAnswers& f) { f.open_error = Error("no file manager"); });
  const auto failed = call("/api/recv/open", 400);
  EXPECT_EQ(failed["code"], "err.send");
  EXPECT_EQ(failed["error"], "no file manager");
}

TEST_F(RecvRoutes, BrowseStoresAChosenFolderOnly) {
  const std::string before = app->st().get().recv_dir;
  // Cancelled: nothing changes, the state comes all the same.
  auto s = call("/api/recv/browse");
  EXPECT_EQ(s["recvDir"], before);
  ASSERT_EQ(platform.calls("PickFolder").size(), 1u);
  EXPECT_EQ(platform.calls("PickFolder")[0].args,
            (std::vector<std::string>{before, "Choose the folder for received files"}));
  const auto logged = app->logs().size();

  platform.answer([](winutil::FakeAnswers& f) { f.picked = "/home/u/inbox"; });
  s = call("/api/recv/browse");
  EXPECT_EQ(s["recvDir"], "/home/u/inbox");
  EXPECT_EQ(app->st().get().recv_dir, "/home/u/inbox");
  ASSERT_GT(app->logs().size(), logged);
  const auto line = app->logs().back();
  EXPECT_EQ(line.key, "ev.recvdir");
  EXPECT_EQ(line.vars.at("dir"), "/home/u/inbox");
  EXPECT_EQ(line.text, "Received files folder: /home/u/inbox");
}

}  // namespace
}  // namespace kb::app
