#include <string>
#include <vector>

#include "app/run.hpp"
#include "internal/winutil/linux_platform.hpp"

int main(int argc, char** argv) {
  kb::winutil::LinuxPlatform platform;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kb::app::run(args, kb::app::system_run_env(platform));
}
