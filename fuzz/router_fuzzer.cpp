// The request target and the route table: a Request built from the input
// (method, target, version, header fields, credential) served by the
// service's own routes behind the bearer-token wrapper. No store is open, so
// an admitted request ends in a 500 and touches nothing.
//
// Properties: only the router's answers or the wrapper's refusals reach a
// request without the token, with no handler, store or tool log line; a 301
// points at a path the router then takes as clean; a 405 lists the methods;
// no log line holds the token or the offered credential, and every line is
// one whole line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/handlers.h"
#include "cmd/config/config.h"
#include "http/router.h"
#include "log/logger.h"
#include "numparse/parse_int.h"

namespace {

// Both begin with a letter that no escape sequence of the log ends with, so
// that escaping the caller's own bytes ("\x1f" then "uzz...") cannot spell
// them in a log line.
constexpr std::string_view kToken = "QZ-fuzz-token-7w9e1r3t5y7";
constexpr std::string_view kWrongMarker = "ZQ-wrong-credential-8x6c4v2";
constexpr std::string_view kWrongCredential = "Bearer ZQ-wrong-credential-8x6c4v2";

http::Router* g_router = nullptr;
std::vector<std::string> g_lines;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\nlog lines of the request:\n", what, static_cast<int>(detail.size()), detail.data());
  for (const std::string& line : g_lines) std::fprintf(stderr, "  %s", line.c_str());
  std::abort();
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The message of a log line, as written (the first " msg=" is the field's).
std::string_view MessageOf(std::string_view line) {
  const std::size_t at = line.find(" msg=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + 5);
  if (rest.empty() || rest.front() != '"') return rest.substr(0, rest.find_first_of(" \n"));
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '\\')
      ++i;
    else if (rest[i] == '"')
      return rest.substr(0, i + 1);
  }
  return rest;
}

// Entry lines of the handlers, the store and the tools.
bool ReachedFurther(std::string_view line) {
  const std::string_view msg = MessageOf(line);
  return msg.starts_with("\"Call ") || msg.starts_with("\"Func : ") || msg.starts_with("db/") || msg.starts_with("wg/");
}

struct Served {
  int status = 0;
  std::string location;
  std::string allow;
};

Served Serve(http::Request& r) {
  http::ResponseWriter w;
  g_router->ServeHTTP(w, r);
  w.Finish();
  return {w.StatusCode(), std::string(w.SentHeader().Get("Location")), std::string(w.SentHeader().Get("Allow"))};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::AppConfig.AuthToken = std::string(kToken);
  config::AppConfig.NetworkIPv6 = "fd00::/64";
  logging::SetSinkForTesting([](std::string_view line) { g_lines.emplace_back(line); });
  logging::SetLevel(logging::Level::kDebug);
  static http::Router router;
  if (!api::RegisterRoutes(router)) Fail("registering the routes failed");
  g_router = &router;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string method = in.ConsumeRandomLengthString(12);
  const std::string target = in.ConsumeRandomLengthString(400);
  const int version = in.ConsumeBool() ? 11 : 10;
  const int credential = in.ConsumeIntegralInRange(0, 3);  // none, right, wrong, own bytes

  http::Request r;
  if (!r.Reset(method, target, version)) return 0;  // the server answers 400 itself
  r.AddHeader("Host", "localhost");
  bool admitted = false;
  switch (credential) {
    case 1:
      r.AddHeader("Authorization", std::string("Bearer ") + std::string(kToken));
      admitted = true;
      break;
    case 2: r.AddHeader("Authorization", kWrongCredential); break;
    case 3: r.AddHeader("authorization", in.ConsumeRandomLengthString(64)); break;
    default: break;
  }
  while (in.remaining_bytes() > 0) {
    const std::string name = in.ConsumeRandomLengthString(16);
    r.AddHeader(name, in.ConsumeRandomLengthString(32));
    // A later credential, or one under another spelling, changes nothing
    // when the first one was given.
  }
  if (credential == 0 && !r.Header("Authorization").empty()) return 0;

  g_lines.clear();
  const Served s = Serve(r);

  switch (s.status) {
    case 301:
    case 400:
    case 404: break;
    case 405:
      if (s.allow != "DELETE" && s.allow != "GET, HEAD" && s.allow != "PATCH" && s.allow != "POST") {
        Fail("405 with an unexpected Allow", s.allow);
      }
      break;
    case 401:
    case 403:
      if (admitted) Fail("the token was refused");
      break;
    case 500:
      if (!admitted) Fail("a request without the token reached a handler");
      break;
    default: Fail("unexpected status", std::to_string(s.status));
  }

  for (const std::string& line : g_lines) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
      Fail("a log record is not exactly one line", line);
    }
    // The client number's parse error names the text of the path, which is
    // the caller's own; only what came in the credential must stay out.
    const std::string_view value = r.PathValue("vpn_id");  // percent-decoded
    const auto callers = [&](std::string_view s) { return Contains(target, s) || Contains(value, s); };
    if (Contains(line, kToken) && !callers(kToken)) Fail("the token reached the log", line);
    if (Contains(line, kWrongMarker) && !callers(kWrongMarker)) {
      Fail("an offered credential reached the log", line);
    }
    if (!admitted && ReachedFurther(line)) {
      Fail("a refused request reached a handler, the store or the tools", line);
    }
  }
  if (s.status == 500) {
    // Admitted: the handler's client number was parsed first; a number that
    // parses goes on to the store, which is not open.
    bool saw_store = false;
    for (const std::string& line : g_lines) saw_store = saw_store || MessageOf(line).starts_with("db/");
    const std::string_view value = r.PathValue("vpn_id");
    if (numparse::ParseInt64(value).has_value() != saw_store) {
      Fail("only a valid client number may reach the store", value);
    }
  }

  if (s.status == 301) {
    if (s.location.empty() || s.location.front() != '/') Fail("301 to an unclean location", s.location);
    http::Request again;
    if (!again.Reset(method, s.location, version)) Fail("301 location does not parse", s.location);
    again.AddHeader("Host", "localhost");
    g_lines.clear();
    if (Serve(again).status == 301) Fail("301 to a path that is not clean either", s.location);
  }
  return 0;
}
