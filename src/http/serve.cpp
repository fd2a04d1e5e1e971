/*
 * Runs the handler a router chose for one request, turns any exception it throws into a logged 500
 * that replaces whatever the handler had written, finishes the answer, and records its status and
 * duration per route pattern. RefuseHead is the check made on the head before routing. Metrics go
 * through g_instruments, which RegisterMetrics fills once before serving; until then Record does
 * nothing.
 */
#include "http/serve.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "http/reply.h"
#include "http/response_head.h"
#include "http/status.h"
#include "log/logger.h"

namespace http {

namespace {

// requests carries two labels, route and status code; durations carries one, the route.
struct Instruments {
  metrics::CounterFamily<2> requests;
  metrics::HistogramFamily<1> durations;
};
// Set once before serving, then only read.
std::optional<Instruments> g_instruments;

void Record(std::string_view route, int status, std::chrono::steady_clock::duration took) {
  if (!g_instruments) return;
  if (route.empty()) route = "other";
  g_instruments->requests.With(route, std::to_string(status)).Inc();
  // Durations are observed in seconds as a double: 250 ms is recorded as 0.25.
  g_instruments->durations.With(route).Observe(std::chrono::duration<double>(took).count());
}

void HandlerFailed(const Request& r, std::string_view what, ResponseWriter& w) {
  if (logging::Enabled(logging::Level::kInfo)) {
    std::string text = "http: handler failed serving ";
    text += r.RemoteAddr();
    text += ": ";
    text += what;
    logging::Info(text);
  }
  // Nothing has reached the client yet: the whole answer is buffered.
  w.Reset();
  Error(w, "500 Internal Server Error", kStatusInternalServerError);
}

}  // namespace

bool RefuseHead(const Request& r, ResponseWriter& w) {
  // A request whose version is below 11 skips the check and is served without Host.
  if (r.Version() < 11 || r.Headers().Has("Host")) return false;
  Error(w, "400 Bad Request: missing required Host header", kStatusBadRequest);
  w.Finish();
  return true;
}

bool ServeRequest(const Router::Routed& routed, const Request& r, bool keep_alive, ResponseWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  bool close = !keep_alive;
  try {
    routed.Serve(w, r);
  } catch (const std::exception& e) {
    HandlerFailed(r, e.what(), w);
    close = true;
  } catch (...) {
    HandlerFailed(r, "unknown exception", w);
    close = true;
  }
  // Finish runs on every path, so the 500 from HandlerFailed is sent like any other answer, and
  // StatusCode below reads the status that was actually finished.
  w.Finish();
  Record(routed.Pattern(), w.StatusCode(), std::chrono::steady_clock::now() - start);
  return close || HasToken(w.SentHeader().Get("Connection"), "close");
}

errors::Status RegisterMetrics(metrics::Registry& registry) {
  auto requests = registry.AddCounter("kestrum_http_requests_total", "HTTP requests answered, by route and status.",
                                      {"route", "code"});
  if (!requests) return errors::Fail(requests.error());
  auto durations = registry.AddHistogram("kestrum_http_request_duration_seconds",
                                         "Time from a request's handler start to its finished answer, by route.",
                                         {"route"}, metrics::kDurationBuckets);
  if (!durations) return errors::Fail(durations.error());
  // Filled only after both families were added, so a failed registration leaves g_instruments
  // empty and Record a no-op.
  g_instruments.emplace(Instruments{*requests, *durations});
  return errors::Ok();
}

}  // namespace http
