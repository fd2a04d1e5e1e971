// One accepted connection of the server: reads requests one after another
// under time limits, runs each handler on a worker pool and writes the
// answers in order. Internal to the server. A connection's socket work runs
// on its own strand; its handler on one worker thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/byte_budget.h"
#include "http/router.h"
#include "http/tls.h"
#include "locks/mutex.h"
#include "workers/pool.h"

namespace http::internal {

struct Limits {
  std::chrono::milliseconds head_timeout;   // a request head, from its first byte (or accept)
  std::chrono::milliseconds idle_timeout;   // between requests on a kept-alive connection
  std::chrono::milliseconds stall_timeout;  // a body or an answer that makes no progress
};

// A live connection, as the server sees it when it stops.
class Stoppable {
 public:
  // Closes the connection unless a request of it is being served; one that
  // is, closes after its answer.
  virtual void StopWhenIdle() = 0;

 protected:
  ~Stoppable() = default;
};

// What every connection of one server shares; outlives the connections'
// work (not their memory).
struct ServerCore {
  ServerCore(const Router& r, workers::Pool& handlers, workers::Pool& blocking_handlers, Limits l,
             std::size_t head_bytes_budget)
      : router(r), pool(handlers), blocking_pool(blocking_handlers), limits(l), head_bytes(head_bytes_budget) {}

  const Router& router;
  workers::Pool& pool;           // handlers that answer at once
  workers::Pool& blocking_pool;  // handlers of routes that may block
  const Limits limits;
  std::shared_ptr<TlsContext> tls;        // HTTPS only, when set
  ByteBudget head_bytes;                  // read buffers of all connections
  std::atomic<bool> stopping{false};      // no new request starts
  std::atomic<std::size_t> in_flight{0};  // requests dispatched and not yet answered

  // Told when a connection ends; set before the first connection starts.
  std::function<void()> on_closed;

  // The live connections, for a stop.
  using Registry = std::list<std::weak_ptr<Stoppable>>;
  locks::Mutex mu;
  Registry live GUARDED_BY(mu);
};

// Takes over socket (whose executor is a strand of its own) and serves it
// until either side closes it.
void StartConnection(boost::asio::ip::tcp::socket socket, ServerCore& core);

}  // namespace http::internal
