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
#include "workers/pool.h"

namespace http {

// The most bytes of request line and header fields a request may have; a
// longer one is answered 431 and the connection closed.
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// Handlers run on two pools of worker threads: routes that may block wait
// on one of their own, so that however many of them wait, the others are
// served at once. A request that finds its pool's queue full is answered 503
// and its handler never runs.
struct ServerOptions {
  std::size_t io_threads = 2;  // threads that drive the sockets; at least 1
  workers::PoolOptions handlers{.min_threads = 2, .max_threads = 32, .max_queue = 1024};
  workers::PoolOptions blocking_handlers{.min_threads = 1, .max_threads = 64, .max_queue = 1024};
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
