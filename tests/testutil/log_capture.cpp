/*
 * Routes every logger line into a mutex-guarded list while the capture lives; the destructor
 * removes the sink and restores the level read at construction, so a raised debug level does not
 * outlive the test.
 */
#include "testutil/log_capture.h"

#include <utility>

#include "log/logger.h"

namespace testutil {

LogCapture::LogCapture(LogCaptureOptions options) : options_(options), saved_level_(logging::levelVar.load()) {
  logging::SetSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
  if (options_.at_debug) logging::SetLevel(logging::Level::kDebug);
}

LogCapture::~LogCapture() {
  logging::SetSinkForTesting(nullptr);
  logging::levelVar.store(saved_level_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Records() const {
  std::vector<std::string> records = Lines();
  for (std::string& line : records) line = Record(line);
  return records;
}

std::vector<std::string> LogCapture::TakeRecords() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // Lines written after the swap stay for the next take; records are made only after the lock is
    // released.
    taken = std::exchange(lines_, {});
  }
  for (std::string& line : taken) line = Record(line);
  return taken;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::string LogCapture::Record(std::string_view line) const {
  // Everything before the first " level=" is dropped, so "t=1 level=INFO msg=x" becomes
  // "level=INFO msg=x"; a line without it is kept whole.
  const std::size_t at = line.find(" level=");
  if (at != std::string_view::npos) line.remove_prefix(at + 1);
  if (!options_.line_feed && line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace testutil
