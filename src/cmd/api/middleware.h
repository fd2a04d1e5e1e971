// The bearer-token check in front of every endpoint. The wrapped handler only
// reads config::AppConfig, so it may run on any number of threads at once.
#pragma once

#include <string_view>

#include "http/router.h"

namespace api {

// Wraps next: requests without the "Authorization: Bearer <auth_token>"
// credential are answered 401 (none offered) or 403 (any other) and never
// reach next.
http::Handler AuthMiddleware(http::Handler next);

// The same check, for routes beside the five, without AuthMiddleware's
// start-up line.
http::Handler RequireToken(http::Handler next);

// Equality of offered with prefix + secret, in time that depends only on the
// lengths of prefix and secret.
bool CredentialMatches(std::string_view offered, std::string_view prefix, std::string_view secret);

}  // namespace api
