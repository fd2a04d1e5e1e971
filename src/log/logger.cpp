/*
 * Formats and writes log records. FormatRecord builds a whole line (time, level, message, then
 * each attribute) with no lock held. Write then takes g_write_mu only to hand that line to the
 * sink or to standard output, so lines from different threads never interleave. Text is written
 * bare unless text::NeedsQuoting asks for quotes, and Bytes values are always quoted.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include "locks/mutex.h"

#include "text/quote.h"

namespace logging {

std::atomic<int> levelVar{static_cast<int>(Level::kInfo)};

namespace {

locks::Mutex g_write_mu;
// An empty function means standard output; SetSinkForTesting(nullptr) brings that back.
std::function<void(std::string_view)> g_sink GUARDED_BY(g_write_mu);

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four named levels.
  return "INFO";
}

// Writes exactly width digits, zero-padded, dropping higher ones: 7 at width 2 gives "07". buf
// holds at most 8.
void AppendDigits(std::string& out, long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void WriteAll(std::string_view line) {
  while (!line.empty()) {
    // A short write loops on the remaining bytes, and EINTR retries.
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a record that cannot be written is lost
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Attr::AppendTo(std::string& out) const {
  AppendText(out, key_);
  out += '=';
  switch (kind_) {
    case Kind::kText: AppendText(out, text_); break;
    case Kind::kInt: out += std::to_string(int_); break;
    // error_ points at the Error passed to the constructor, and only its message is written.
    case Kind::kError: AppendText(out, error_->message()); break;
    case Kind::kBytes: text::AppendQuoted(out, text_); break;
  }
}

void Install() {
  SetSinkForTesting(nullptr);
  SetLevel(Level::kDebug);
}

void SetLevel(Level level) {
  levelVar.store(static_cast<int>(level), std::memory_order_relaxed);
}

void AppendText(std::string& out, std::string_view s) {
  if (text::NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(when.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Before 1970 the remainder is negative: -1 ms gives secs 0 and ms -1, which are adjusted to
  // secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  out += '.';
  AppendDigits(out, static_cast<long>(ms), 3);
  // tm_gmtoff counts seconds east of UTC: 19800 is 330 minutes, written "+05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  off /= 60;
  AppendDigits(out, off / 60, 2);
  out += ':';
  AppendDigits(out, off % 60, 2);
}

std::string FormatRecord(std::chrono::system_clock::time_point when, Level level, std::string_view msg, Attrs attrs) {
  std::string line;
  line.reserve(96 + msg.size() + attrs.size() * 32);
  line += "time=";
  AppendTime(line, when);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    a.AppendTo(line);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg, Attrs attrs) {
  const std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  // The line is formatted before locking, so the lock covers only the output.
  locks::MutexLock lock(&g_write_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteAll(line);
  }
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  locks::MutexLock lock(&g_write_mu);
  g_sink = std::move(sink);
}

}  // namespace logging
