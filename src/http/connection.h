// One accepted connection of the server: reads requests one after another,
// runs each handler on the worker pool and writes the answers in order.
// Internal to the server. A connection is driven by one thread at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "workers/pool.h"

namespace http::internal {

// What every connection of one server shares; outlives the connections'
// work (not their memory).
struct ServerCore {
  const Router& router;
  workers::Pool& pool;           // handlers that answer at once
  workers::Pool& blocking_pool;  // handlers of routes that may block
};

// Takes over socket and serves it until either side closes it.
void StartConnection(boost::asio::ip::tcp::socket socket, ServerCore& core);

}  // namespace http::internal
