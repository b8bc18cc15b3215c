#include <cstdio>

#include "app/version.hpp"

int main() {
  std::printf("Kitebarrow %s\n", kb::app::kVersion);
  return 0;
}
