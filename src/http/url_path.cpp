/*
 * Splits and normalizes request targets as string_views over the caller's text. ParseRequestTarget
 * carves the host, path and query out of a target and uses BadEscape to reject a path with a
 * malformed escape. AppendUnescaped decodes escapes when a caller needs the bytes. CleanPath
 * resolves dot segments, and IsCleanPath tells, without allocating, whether doing so would change
 * the path.
 */
#include "http/url_path.h"

namespace http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first malformed escape of s, or "" when every escape is well formed.
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" with fewer than two characters after it is malformed; substr clamps, so "/a%4" yields
    // "%4".
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return s.substr(i, 3);
    }
    i += 2;
  }
  return {};
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of a URI scheme followed by "://" at the start of s, or 0.
std::size_t SchemeLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSchemeChar(s[i], i == 0)) ++i;
  if (i == 0 || s.substr(i, 3) != "://") return 0;
  return i;
}

}  // namespace

bool AppendUnescaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2*16+15 = 47, a "/", and every decoded byte is appended whatever it is.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

errors::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget t;
  if (target == "*") {
    t.path = target;
    return t;
  }
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    std::size_t scheme = SchemeLength(target);
    if (scheme == 0) return errors::Fail(errors::Errorf("invalid request target %q", target));
    rest = target.substr(scheme + 3);
    std::size_t end = rest.find_first_of("/?");
    t.host = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  // Only the path is checked; the query is returned raw.
  if (std::string_view bad = BadEscape(t.path); !bad.empty()) {
    return errors::Fail(errors::Errorf("invalid URL escape %q", bad));
  }
  return t;
}

std::string CleanPath(std::string_view path) {
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped: "/../a" cleans to "/a".
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        // "/a/b/" loses its slash to become "/a/b", then is cut after its last slash to "/a/".
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out += '/';
  }
  // out now ends with "/"; keep it only when the path itself ended with one.
  if (out.size() > 1 && !path.ends_with('/')) out.pop_back();
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    // An empty segment is fine only as the end of a trailing slash.
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Stepping past the slash leaves i at the end after a trailing slash, so the loop stops before
    // it sees that empty segment.
    i = end + 1;
  }
  return true;
}

}  // namespace http
