/*
 * Registers the service's gauges and build info with a Registry, and serves their text on GET
 * /metrics behind the bearer token. The registrations are chained on one status, so the first
 * failure skips all later ones and is the value returned. The client gauge queries the store on
 * every scrape, and the process gauges are read through function pointers.
 */
#include "cmd/api/metrics.h"

#include <string>
#include <vector>

#include "cmd/api/middleware.h"
#include "cmd/db/sqlite.h"
#include "kestrum_version.h"
#include "log/logger.h"
#include "metrics/format.h"
#include "metrics/process.h"

namespace api {

errors::Status RegisterMetrics(metrics::Registry& registry) {
  errors::Status st =
      registry.AddGauge("kestrum_clients", "Stored clients, enabled and disabled.", {"state"},
                        []() -> errors::Result<std::vector<metrics::GaugeValue>> {
                          // A store error becomes this gauge's failure for the scrape instead of a
                          // value.
                          auto counts = db::CountClients();
                          if (!counts) return errors::Fail(counts.error());
                          // Two samples keyed by state. For example, 3 disabled and 5 enabled give
                          // state="disabled" 3 and state="enabled" 5.
                          return std::vector<metrics::GaugeValue>{{{"disabled"}, static_cast<double>(counts->disabled)},
                                                                  {{"enabled"}, static_cast<double>(counts->enabled)}};
                        });
  if (st) {
    st = registry.AddGauge("kestrum_process_resident_memory_bytes", "Resident memory of the process.",
                           &metrics::ResidentMemoryBytes);
  }
  if (st) st = registry.AddGauge("kestrum_process_open_fds", "Open file descriptors.", &metrics::OpenDescriptors);
  if (st) st = registry.AddGauge("kestrum_process_threads", "Threads of the process.", &metrics::Threads);
  if (st) {
    st = registry.AddGauge("kestrum_process_start_time_seconds", "Start time of the process since the epoch.",
                           &metrics::StartTimeSeconds);
  }
  if (st) {
    st = registry.AddInfo("kestrum_build_info", "The running build.", {{"version", std::string(version::kVersion)}});
  }
  return st;
}

errors::Status RegisterMetricsRoute(http::Router& router, const metrics::Registry& registry) {
  return router.Handle("GET /metrics", RequireToken([&registry](http::ResponseWriter& w, const http::Request&) {
                         std::vector<errors::Error> failures;
                         // Render still yields text when some gauges fail. Their errors are
                         // collected in failures and logged only at DEBUG.
                         const std::string text = registry.Render(&failures);
                         for (const errors::Error& err : failures) logging::Debug("metrics", {{"err", err}});
                         // The result of Write is discarded, so a failed write is neither logged
                         // nor answered with 500.
                         w.Header().Set("Content-Type", metrics::kContentType);
                         (void)w.Write(text);
                       }));
}

}  // namespace api
