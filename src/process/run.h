// Runs a child program and waits for it: program found by bare name on PATH,
// no shell, environment and working directory inherited, standard input from
// /dev/null, standard output and standard error collected together in write
// order. Safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace process {

// Runs program with args (argument zero is the program name itself) and
// waits for it to end. Everything it wrote goes to *output (when not null).
// Succeeds only on exit status 0; otherwise the error says "exit status N",
// the signal that ended it, or why it could not be started.
errors::Status Run(std::string_view program, const std::vector<std::string>& args,
                   std::string* output);

}  // namespace process
