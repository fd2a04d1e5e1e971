// Runs a child program and waits for it: program found by bare name on PATH,
// no shell, environment and working directory inherited, standard input from
// /dev/null, standard output and standard error collected together in write
// order, and no other descriptor of this process. Safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace process {

// The most output kept of one run: the last bytes, the rest read and dropped.
inline constexpr std::size_t kMaxOutput = 64 * 1024;

struct Options {
  // A child still running after this long is killed with everything it
  // started, and the run fails with "signal: killed". Zero: no limit.
  std::chrono::milliseconds deadline{0};
  std::size_t max_output = kMaxOutput;
};

// Runs program with args (argument zero is the program name itself) and
// waits for it to end. What it wrote goes to *output (when not null), at most
// the last options.max_output bytes. Succeeds only on exit status 0;
// otherwise the error says "exit status N", the signal that ended it
// ("signal: killed"), or why it could not be started. The child is reaped
// on every path.
errors::Status Run(std::string_view program, const std::vector<std::string>& args, std::string* output,
                   const Options& options = {});

}  // namespace process
