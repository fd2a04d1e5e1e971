/*
 * Formats timestamps as fixed 29-byte HTTP dates in UTC by writing each character at a fixed
 * offset. It also caches the formatted current second per thread for the server's Date field.
 */
#include "http/http_date.h"

#include <ctime>

namespace http {

namespace {

constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t kDateLen = 29;

void Format(char* out, std::time_t secs) {
  std::tm tm{};
  // gmtime_r fills tm in UTC without the shared static buffer of gmtime, so threads can format at
  // the same time.
  gmtime_r(&secs, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const char* day = kDays[tm.tm_wday];
  const char* month = kMonths[tm.tm_mon];
  int year = tm.tm_year + 1900;
  out[0] = day[0], out[1] = day[1], out[2] = day[2], out[3] = ',', out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = month[0], out[9] = month[1], out[10] = month[2], out[11] = ' ';
  // The year is written as two two-digit halves, so 1994 becomes 19 then 94, and the field is
  // always four digits wide.
  two(out + 12, year / 100 % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

}  // namespace

void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point when) {
  char buf[kDateLen];
  Format(buf, std::chrono::system_clock::to_time_t(when));
  out.append(buf, kDateLen);
}

void AppendHttpDateNow(std::string& out) {
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[kDateLen];
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The string is reformatted only when the whole second changes; later calls in the same second
  // copy the cached bytes.
  if (now != cached_secs) {
    Format(cached, now);
    cached_secs = now;
  }
  out.append(cached, kDateLen);
}

}  // namespace http
