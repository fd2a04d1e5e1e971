// HTTP status codes by name and their standard reason phrases.
// Constants and pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace http {

inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusServiceUnavailable = 503;

// The reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view StatusText(int code);

// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
constexpr bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code <= 199) && code != kStatusNoContent && code != kStatusNotModified;
}

}  // namespace http
