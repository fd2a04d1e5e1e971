// An HTTP/1.1 server over plain TCP that hands every request to a Router.
// Sockets are driven asynchronously by a few I/O threads; each handler runs on
// a worker thread of its own, so a handler that blocks holds back no other
// request. Close may be called from any thread; the other members from one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http/router.h"
#include "http/tls.h"
#include "workers/pool.h"

namespace http {

// The most bytes of request line and header fields a request may have; a
// longer one is answered 431 and the connection closed.
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// Limits that keep any caller, with the token or without, from holding the
// service's memory, descriptors or threads for long.
// A request head must arrive within this from its first byte (a new
// connection's first head, from accept); else 408 and the connection closes.
inline constexpr std::chrono::seconds kHeadTimeout{10};
// A kept-alive connection closes after this long without a new request.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A request body, or an answer, that makes no progress for this long ends
// the connection (408 for a body).
inline constexpr std::chrono::seconds kStallTimeout{30};
// Past this many open connections the server takes no new one until one ends.
inline constexpr std::size_t kMaxConnections = 10'000;
// The read buffers of all connections together; a request whose head would
// need more is answered 431 and its connection closed.
inline constexpr std::size_t kHeadBytesBudget = 64 << 20;

// Handlers run on two pools of worker threads: routes that may block wait
// on one of their own, so that however many of them wait, the others are
// served at once. A request that finds its pool's queue full is answered 503
// and its handler never runs.
struct ServerOptions {
  std::size_t io_threads = 2;  // threads that drive the sockets; at least 1
  workers::PoolOptions handlers{.min_threads = 2, .max_threads = 32, .max_queue = 1024};
  workers::PoolOptions blocking_handlers{.min_threads = 1, .max_threads = 64, .max_queue = 1024};
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::size_t max_connections = kMaxConnections;
  std::size_t head_bytes_budget = kHeadBytesBudget;
  // When set, the port speaks HTTPS only.
  std::shared_ptr<TlsContext> tls;
};

class Server {
 public:
  // address is ":port" (every local address, IPv6 and IPv4) or "ip:port"
  // ("[ip]:port" for IPv6); port 0 lets the system choose. The router must
  // outlive the server.
  Server(std::string address, const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Fails with the system's reason, e.g.
  // "listen tcp :8080: bind: Address already in use".
  errors::Status Listen();
  // The port listened on, once Listen has succeeded; else 0.
  int Port() const;

  // Listens unless Listen was called, then serves until the listener fails
  // or Close is called, and returns why it stopped. Waits for running
  // handlers before returning. Serves once per Server.
  errors::Error Serve();

  // Makes Serve stop and return "http: Server closed"; open connections are
  // dropped when the server is destroyed.
  void Close();

  // The graceful stop: takes no new connection and starts no new request,
  // closes the connections that wait for one, and waits at most grace for
  // the requests already started to be answered. Returns whether they all
  // were. Serving goes on meanwhile; call from a thread of its own.
  bool Shutdown(std::chrono::milliseconds grace);

  // Open connections now.
  std::size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
