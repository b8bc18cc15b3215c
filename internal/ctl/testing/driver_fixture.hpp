// A controller on a test's own I/O threads with the fake clock, and fake devices on
// loopback: the base of driver tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/ctl/ctl.hpp"
#include "internal/ctl/testing/fake_time.hpp"
#include "internal/httpc/testing/test_server.hpp"
#include "internal/util/testing/io_threads.hpp"

namespace kb::ctl::testing {

class DriverTest : public ::testing::Test {
 protected:
  Outcome run(const std::string& kind, const Device& d, const std::string& cmd_json = "{}") {
    auto cmd = cmd_from_json(util::parse_json(cmd_json).value());
    EXPECT_TRUE(cmd) << cmd_json;
    return httpc::testing::run_on(io, ctl->run(kind, d, cmd.value_or(Cmd{})));
  }
  // A device on loopback at the fake's port.
  static Device at(const httpc::testing::TestServer& s, Config cfg = {}) {
    Device d;
    d.id = "d_test0001";
    d.addr = "127.0.0.1";
    d.port = s.port();
    d.cfg = std::move(cfg);
    return d;
  }
  static std::string json_of(const Outcome& o) { return util::dump_compact(to_json(o.state)); }
  static std::string err_of(const Outcome& o) { return o.err ? o.err->message() : std::string(); }

  asio::io_context io;
  util::testing::IoThreads threads{io, 3};
  std::shared_ptr<FakeTime> ft = std::make_shared<FakeTime>();
  std::unique_ptr<Controller> ctl = std::make_unique<Controller>(io.get_executor(), fake_options(ft));
};

}  // namespace kb::ctl::testing
