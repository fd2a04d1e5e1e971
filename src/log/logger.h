// The process-wide structured logger: one key=value text line per record on
// standard output. Thread-safe: records are formatted by their own thread and
// written whole, in one write, under one lock. A record below the current
// level costs one atomic read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The current minimum level, read for every record.
extern std::atomic<int> levelVar;

// A byte string: always written in quoted form.
struct Bytes {
  std::string_view data;
};

// One attribute of a record. Holds views: the values must outlive the call.
class Attr {
 public:
  enum class Kind { kText, kInt, kError, kBytes };

  Attr(std::string_view key, std::string_view v) : key_(key), kind_(Kind::kText), text_(v) {}
  Attr(std::string_view key, const char* v) : Attr(key, std::string_view(v)) {}
  Attr(std::string_view key, const std::string& v) : Attr(key, std::string_view(v)) {}
  Attr(std::string_view key, Bytes v) : key_(key), kind_(Kind::kBytes), text_(v.data) {}
  Attr(std::string_view key, const errors::Error& e) : key_(key), kind_(Kind::kError), error_(&e) {}
  template <typename I>
  requires std::is_integral_v<I> Attr(std::string_view key, I v)
      : key_(key), kind_(Kind::kInt), int_(static_cast<std::int64_t>(v)) {}

  void AppendTo(std::string& out) const;

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  const errors::Error* error_ = nullptr;
};

using Attrs = std::initializer_list<Attr>;

// Makes standard output the destination and sets levelVar to DEBUG.
void Install();

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= levelVar.load(std::memory_order_relaxed);
}

void SetLevel(Level level);

// Formats and writes the record; the caller has checked Enabled().
void Write(Level level, std::string_view msg, Attrs attrs);

inline void Log(Level level, std::string_view msg, Attrs attrs = {}) {
  if (Enabled(level)) Write(level, msg, attrs);
}
inline void Debug(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// The line of one record, line feed included. Exposed for tests.
std::string FormatRecord(std::chrono::system_clock::time_point when, Level level, std::string_view msg, Attrs attrs);

// The time field: local time, milliseconds truncated, "Z" or "+hh:mm".
void AppendTime(std::string& out, std::chrono::system_clock::time_point when);

// Text by the quoting rule: bare, or quoted with escapes.
void AppendText(std::string& out, std::string_view s);

// Test seam: replaces the destination (nullptr restores standard output).
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace logging
