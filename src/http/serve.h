// The server's work on one request once it has been read, apart from any
// socket: the connection runs it, and so do tests and the request fuzzer.
// Safe from any thread; each call works on its own request and answer.
#pragma once

#include "errors/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "metrics/registry.h"

namespace http {

// Answers what the head alone refuses, before any handler: an HTTP/1.1
// request without "Host" gets 400. Returns true when it answered; the
// connection then closes.
bool RefuseHead(const Request& r, ResponseWriter& w);

// Runs the handler the router chose for r (a handler that throws is reported
// and answered 500) and finishes the answer. Returns true when the
// connection must close after it: the client asked so (keep_alive false),
// the answer says "Connection: close", or the handler failed.
bool ServeRequest(const Router::Routed& routed, const Request& r, bool keep_alive, ResponseWriter& w);

// Counts every request that ServeRequest answers, by route (its pattern, or
// "other" for the router's own answers) and status, with its duration. Call
// once, before serving; registry must outlive the serving.
errors::Status RegisterMetrics(metrics::Registry& registry);

}  // namespace http
