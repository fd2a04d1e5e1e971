// The service's metrics in the Prometheus text format: its own gauges
// (clients, the process, the build) and the "GET /metrics" route, behind the
// bearer token. Register both once at start-up; the route may then be served
// from any number of threads.
#pragma once

#include "errors/error.h"
#include "http/router.h"
#include "metrics/registry.h"

namespace api {

// Clients enabled and disabled (read from the table at each scrape), the
// process's memory, descriptors, threads and start time, and the build.
errors::Status RegisterMetrics(metrics::Registry& registry);

// "GET /metrics": registry's exposition text. A scrape writes no log line
// above DEBUG. registry must outlive the router.
errors::Status RegisterMetricsRoute(http::Router& router, const metrics::Registry& registry);

}  // namespace api
