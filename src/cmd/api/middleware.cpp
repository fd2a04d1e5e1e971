/*
 * Guards routes with a bearer token. RequireToken runs the wrapped handler only when Authorization
 * equals "Bearer " followed by the configured token. A missing header gets 401 and a mismatch gets
 * 403; both are logged at INFO without the offered value.
 */
#include "cmd/api/middleware.h"

#include "cmd/config/config.h"
#include "http/reply.h"
#include "http/status.h"
#include "log/logger.h"

namespace api {

// The loop runs expected_len times whatever offered holds, and missing bytes compare as 0. A
// length mismatch alone sets diff: "Bearer ab" against token "abc" is 9 bytes versus 10.
bool CredentialMatches(std::string_view offered, std::string_view prefix, std::string_view secret) {
  const std::size_t expected_len = prefix.size() + secret.size();
  unsigned diff = offered.size() == expected_len ? 0u : 1u;
  for (std::size_t i = 0; i < expected_len; ++i) {
    const char want = i < prefix.size() ? prefix[i] : secret[i - prefix.size()];
    const char got = i < offered.size() ? offered[i] : 0;
    diff |= static_cast<unsigned char>(want ^ got);
  }
  return diff == 0;
}

// Logs once at DEBUG when the route is wrapped, not on each request.
http::Handler AuthMiddleware(http::Handler next) {
  logging::Debug("AuthMiddleware", {{"file", "middleware"}});
  return RequireToken(std::move(next));
}

http::Handler RequireToken(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    const std::string_view offered = r.Header("Authorization");
    if (offered.empty()) {
      logging::Info("Unauthorized");
      http::Error(w, "Unauthorized", http::kStatusUnauthorized);
      return;
    }
    if (!CredentialMatches(offered, "Bearer ", config::AppConfig.AuthToken)) {
      logging::Info("Forbidden");
      http::Error(w, "Forbidden", http::kStatusForbidden);
      return;
    }
    next(w, r);
  };
}

}  // namespace api
