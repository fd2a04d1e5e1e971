// The five client endpoints and their route table. Handlers run
// concurrently on the HTTP server's worker threads.
#pragma once

#include "errors/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace api {

void CreateHandler(http::ResponseWriter& w, const http::Request& r);
void DeleteHandler(http::ResponseWriter& w, const http::Request& r);
void EnableHandler(http::ResponseWriter& w, const http::Request& r);
void DisableHandler(http::ResponseWriter& w, const http::Request& r);
void GetConfigHandler(http::ResponseWriter& w, const http::Request& r);

// Package-private: for the handlers.
namespace internal {

// With an error: logs it, answers 500 "internal server error" and returns
// true. Without one (nullptr): does nothing and returns false.
bool checkInternalError(http::ResponseWriter& w, const errors::Error* err);

}  // namespace internal

// Registers the five routes, each behind AuthMiddleware.
errors::Status RegisterRoutes(http::Router& router);

}  // namespace api
