// Collects the log lines written while it lives, at level DEBUG; restores
// standard output and the previous level afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace httptest {

class LogCapture {
 public:
  LogCapture() : saved_level_(logging::levelVar.load()) {
    logging::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    logging::SetLevel(logging::Level::kDebug);
  }
  ~LogCapture() {
    logging::SetSinkForTesting(nullptr);
    logging::levelVar.store(saved_level_);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int saved_level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace httptest
