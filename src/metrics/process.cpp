/*
 * Reads this process's figures from Linux /proc text files and turns them into numbers for gauges.
 * ReadProcFile takes a whole file, Fields splits it, and ParseU64 accepts only a complete unsigned
 * decimal. The public readers chain these and pass the first failure up as an error. Each call
 * rereads its files, and nothing is cached between calls.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace metrics {
namespace {

errors::Result<std::string> ReadProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Errorf("opening %s: %s", path, std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::Errorf("reading %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Splits only on runs of spaces and line feeds and drops empty pieces, so tabs stay inside a
// field; " 12  34\n" gives "12" and "34".
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// from_chars skips no whitespace, so this fails on a leading space or a sign, on trailing
// characters such as "12k", and on values above 2^64-1.
bool ParseU64(std::string_view s, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

errors::Result<ProcessStat> ParseProcessStat(std::string_view text) {
  // The command name, in parentheses, may itself hold spaces and ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return errors::Fail(errors::Errorf("/proc/self/stat: no command name"));
  // Fields from the third (state) on; num_threads is the 20th, starttime the 22nd.
  const std::vector<std::string_view> f = Fields(text.substr(close + 1));
  ProcessStat stat;
  // Counting the state field as index 0, num_threads (field 20) is index 17 and starttime (field
  // 22) is index 19, so 20 pieces are the minimum.
  if (f.size() < 20 || !ParseU64(f[17], stat.threads) || !ParseU64(f[19], stat.start_ticks)) {
    return errors::Fail(errors::Errorf("/proc/self/stat: unexpected fields"));
  }
  return stat;
}

errors::Result<std::uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    // A last line with no line feed runs to the end of the text, and the clamp stops remove_prefix
    // from passing the end.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::vector<std::string_view> f = Fields(line);
    std::uint64_t btime = 0;
    if (f.size() == 2 && f[0] == "btime" && ParseU64(f[1], btime)) return btime;
  }
  return errors::Fail(errors::Errorf("/proc/stat: no btime line"));
}

errors::Result<double> ResidentMemoryBytes() {
  auto text = ReadProcFile("/proc/self/statm");
  if (!text) return errors::Fail(text.error());
  const std::vector<std::string_view> f = Fields(*text);
  std::uint64_t pages = 0;
  if (f.size() < 2 || !ParseU64(f[1], pages)) {
    return errors::Fail(errors::Errorf("/proc/self/statm: unexpected fields"));
  }
  // The second statm field is resident pages; for example, 2500 pages of 4096 bytes gives 10240000
  // bytes.
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

errors::Result<double> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errors::Fail(errors::Errorf("opening /proc/self/fd: %s", std::strerror(errno)));
  // The directory stream's own descriptor appears in the listing, so its number is skipped along
  // with "." and "..".
  const std::string own = std::to_string(::dirfd(dir));
  double count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.' && e->d_name != own) ++count;
  }
  ::closedir(dir);
  return count;
}

errors::Result<double> Threads() {
  auto text = ReadProcFile("/proc/self/stat");
  if (!text) return errors::Fail(text.error());
  auto stat = ParseProcessStat(*text);
  if (!stat) return errors::Fail(stat.error());
  return static_cast<double>(stat->threads);
}

errors::Result<double> StartTimeSeconds() {
  auto stat_text = ReadProcFile("/proc/self/stat");
  if (!stat_text) return errors::Fail(stat_text.error());
  auto stat = ParseProcessStat(*stat_text);
  if (!stat) return errors::Fail(stat.error());
  auto boot_text = ReadProcFile("/proc/stat");
  if (!boot_text) return errors::Fail(boot_text.error());
  auto boot = ParseBootTime(*boot_text);
  if (!boot) return errors::Fail(boot.error());
  // Boot seconds plus start ticks over ticks per second; btime 1000000 with 250 ticks at 100 per
  // second gives 1000002.5.
  return static_cast<double>(*boot) +
         static_cast<double>(stat->start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace metrics
