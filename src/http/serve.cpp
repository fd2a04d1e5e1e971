#include "http/serve.h"

#include <exception>
#include <string>

#include "http/reply.h"
#include "http/response_head.h"
#include "http/status.h"
#include "log/logger.h"

namespace http {

namespace {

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
  if (r.Version() < 11 || r.Headers().Has("Host")) return false;
  Error(w, "400 Bad Request: missing required Host header", kStatusBadRequest);
  w.Finish();
  return true;
}

bool ServeRequest(const Router::Routed& routed, const Request& r, bool keep_alive, ResponseWriter& w) {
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
  w.Finish();
  return close || HasToken(w.SentHeader().Get("Connection"), "close");
}

}  // namespace http
