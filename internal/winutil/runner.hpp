// Child processes of the platform layer: started from an argument vector whose first
// element is an absolute path, never through a shell.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace kb::winutil {

enum class Capture {
  combined,     // standard output and standard error together
  stdout_only,  // standard output; standard error is dropped
};

struct RunResult {
  int status = 0;  // the exit code, or 128 plus the signal that ended the child
  std::string output;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program and waits for it to end, with standard input empty. Fails only
  // when it cannot be started.
  virtual Result<RunResult> run(const std::vector<std::string>& argv, Capture capture) = 0;
  // Starts the program in a session of its own and does not wait for it; standard
  // input and output are empty. Fails only when it cannot be started.
  virtual Result<void> start_detached(const std::vector<std::string>& argv) = 0;
};

// Runs real processes. Output beyond 1 MiB is read and dropped.
std::shared_ptr<Runner> system_runner();

// Runs a real process as system_runner() does, but for at most `limit`: when the program
// has not ended by then it is killed and the answer is an error of std::errc::timed_out.
Result<RunResult> run_with_deadline(const std::vector<std::string>& argv, Capture capture,
                                    std::chrono::milliseconds limit);

// The same with `input` written to the program's standard input.
Result<RunResult> run_with_input(const std::vector<std::string>& argv, std::string_view input, Capture capture,
                                 std::chrono::milliseconds limit);

// Starts the program (standard input and output empty) and waits at most `limit` for it
// to end: its exit code (128 plus the signal when killed), or nullopt when it still runs
// then. Such a program is left running, and collected when it ends.
Result<std::optional<int>> run_unkilled(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace kb::winutil
