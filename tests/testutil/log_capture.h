// Collects the logger's records while it lives, in place of standard output,
// and restores standard output and the level afterwards. One capture at a
// time per process; its methods may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

struct LogCaptureOptions {
  // Every record is kept, whatever the level was; a test of the level itself
  // passes false.
  bool at_debug = true;
  // Whether Records() end with the line feed that the logger wrote.
  bool line_feed = true;
};

class LogCapture {
 public:
  explicit LogCapture(LogCaptureOptions options = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines as written, line feed included.
  std::vector<std::string> Lines() const;
  // The records without their time field: "level=INFO msg=...".
  std::vector<std::string> Records() const;
  // Records() of the lines written since the last take, which are forgotten.
  std::vector<std::string> TakeRecords();
  // Forgets the lines written so far.
  void Clear();

 private:
  std::string Record(std::string_view line) const;

  const LogCaptureOptions options_;
  const int saved_level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testutil
