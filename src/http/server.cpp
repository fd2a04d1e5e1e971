/*
 * Runs a TCP listener on a Boost.Asio io_context. Listen parses the address and opens the
 * acceptor. Serve runs the io_context on io_threads threads and starts an accept chain in which
 * each completion hands its socket to StartConnection with the shared ServerCore and re-arms.
 * Accepting pauses at max_connections and resumes from OnConnectionClosed, which also gives memory
 * back to the system after a burst of large heads. Stop keeps the first reason and stops the
 * io_context, which ends Serve. Shutdown stops accepting, asks idle connections to close and polls
 * the in-flight count until a deadline.
 */
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/connection.h"
#include "locks/mutex.h"
#include "log/logger.h"

namespace http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// Once a burst of large request heads is over, the memory it left free goes
// back to the system: after the buffers once held this much ...
constexpr std::size_t kTrimAfterPeak = 4 << 20;
// ... and hold no more than this now.
constexpr std::size_t kTrimBelow = 1 << 20;

// Only system-category errors are compared by number, so a value from another category that equals
// an errno never matches.
bool IsSystemError(const error_code& ec, std::initializer_list<int> errnos) {
  return ec.category() == boost::system::system_category() &&
         std::find(errnos.begin(), errnos.end(), ec.value()) != errnos.end();
}

// Accept failures that say nothing about the listener: the pending
// connection went away before it was taken.
bool IsConnectionGone(const error_code& ec) {
  return IsSystemError(ec, {ECONNABORTED, EINTR, EAGAIN, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
                            EOPNOTSUPP, ENETUNREACH});
}

// Accept failures from a shortage that may pass: worth a retry after a pause.
bool IsTemporary(const error_code& ec) {
  return IsSystemError(ec, {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM});
}

}  // namespace

struct Server::Impl {
  // Members are built in declaration order, so options is already set when the pools and core read
  // it, and ioc exists before acceptor and retry_timer take it.
  Impl(std::string listen_address, const Router& router, ServerOptions server_options)
      : address(std::move(listen_address)),
        options(std::move(server_options)),
        pool(options.handlers),
        blocking_pool(options.blocking_handlers),
        core(router, pool, blocking_pool, {options.head_timeout, options.idle_timeout, options.stall_timeout},
             options.head_bytes_budget),
        acceptor(ioc),
        retry_timer(ioc) {
    core.tls = options.tls;
    core.on_closed = [this] { OnConnectionClosed(); };
  }

  errors::Status Listen();
  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void OnConnectionClosed();
  void Stop(errors::Error why);
  void RunIo();

  const std::string address;
  const ServerOptions options;
  workers::Pool pool;
  workers::Pool blocking_pool;
  internal::ServerCore core;
  std::atomic<int> port{0};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> head_bytes_peak{0};  // since memory was last trimmed

  locks::Mutex accept_mu;
  bool accept_paused GUARDED_BY(accept_mu) = false;   // at the connection cap
  bool accept_stopped GUARDED_BY(accept_mu) = false;  // by Shutdown or destruction

  locks::Mutex mu;
  // Holds the first reason given to Stop. Serve returns it, and once it is set a later Serve
  // refuses to start.
  std::optional<errors::Error> stop_reason GUARDED_BY(mu);
  bool served GUARDED_BY(mu) = false;

  // Last, so that connections that end with it still find the rest.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  std::chrono::milliseconds accept_delay{0};
};

// The address is split at its last colon so an IPv6 host keeps its own colons: "[::1]:8080" gives
// host "[::1]", whose brackets are stripped below, and port 8080. The port must be all digits and
// at most 65535, so ":80x" and ":70000" are refused.
errors::Status Server::Impl::Listen() {
  auto fail = [this](std::string_view op, const error_code& ec) {
    return errors::Fail(errors::Errorf("listen tcp %s: %s: %s", address, op, ec.message()));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return errors::Fail(errors::Errorf("listen tcp %s: missing port in address", address));
  }
  std::string_view host = std::string_view(address).substr(0, colon);
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  unsigned port_value = 0;
  auto [end, parse_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_value);
  if (port_text.empty() || parse_ec != std::errc() || end != port_text.data() + port_text.size() ||
      port_value > 65535) {
    return errors::Fail(errors::Errorf("listen tcp %s: invalid port %q", address, port_text));
  }
  const auto port_number = static_cast<unsigned short>(port_value);

  error_code ec;
  tcp::endpoint endpoint;
  // An empty host listens on every address. An IPv6 socket with v6_only off takes IPv4 too; where
  // no IPv6 socket can be opened, it falls back to IPv4 alone.
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port_number);
    acceptor.open(tcp::v6(), ec);
    if (ec) {  // no IPv6 on this host
      endpoint = tcp::endpoint(tcp::v4(), port_number);
      ec.clear();
      acceptor.open(tcp::v4(), ec);
    } else {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) return fail("setsockopt", ec);
    }
  } else {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // make_address parses only literal addresses, so a host name is refused instead of being
    // looked up.
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      return errors::Fail(errors::Errorf("listen tcp %s: host must be an IP address", address));
    }
    endpoint = tcp::endpoint(addr, port_number);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    // The acceptor is closed on failure, so a later Serve finds it not open and calls Listen
    // again.
    acceptor.close();
    return fail("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail("listen", ec);
  }
  port = acceptor.local_endpoint(ec).port();
  return errors::Ok();
}

void Server::Impl::Accept() {
  // Each connection's socket work runs on a strand of its own.
  acceptor.async_accept(asio::make_strand(ioc),
                        [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

// On success the backoff is reset, and the connection is counted and started before the stop flag
// is read, so a socket already taken is served even during a stop. The accept is then re-armed
// unless accepting has stopped or the count is at the cap. With max_connections 10000, the accept
// that brings open to 10000 pauses accepting.
void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (!ec) {
    accept_delay = std::chrono::milliseconds(0);
    const std::size_t open = connections.fetch_add(1) + 1;
    internal::StartConnection(std::move(socket), core);
    locks::MutexLock lock(&accept_mu);
    if (accept_stopped) return;
    if (open >= options.max_connections) {
      accept_paused = true;  // new callers wait in the backlog until one ends
      return;
    }
    return Accept();
  }
  // Comes when the acceptor is closed or the accept is cancelled; the accept chain ends here.
  if (ec == asio::error::operation_aborted) return;
  if (IsConnectionGone(ec)) return Accept();
  if (IsTemporary(ec)) {
    // Backoff for shortages runs 5, 10, 20, 40, 80, 160, 320 and 640 ms, then stays at 1000 ms,
    // because 1280 is capped to kMaxAcceptDelay.
    accept_delay = accept_delay.count() == 0 ? kFirstAcceptDelay : std::min(accept_delay * 2, kMaxAcceptDelay);
    if (logging::Enabled(logging::Level::kInfo)) {
      std::string text =
          "http: accept error: " + ec.message() + "; retrying in " + std::to_string(accept_delay.count()) + "ms";
      logging::Info(text);
    }
    retry_timer.expires_after(accept_delay);
    retry_timer.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  // Any other error ends the listener. The server stops with the listening address, bracketed when
  // it is IPv6, or with the configured address if the local endpoint cannot be read.
  error_code ep_ec;
  auto local = acceptor.local_endpoint(ep_ec);
  std::string where = ep_ec ? address
                      : local.address().is_v6()
                          ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                          : local.address().to_string() + ":" + std::to_string(local.port());
  Stop(errors::Errorf("accept tcp %s: %s", where, ec.message()));
}

// Accept is posted to ioc rather than called here. That happens only when accepting was paused at
// the cap, has not been stopped, and the count is now below the cap.
void Server::Impl::OnConnectionClosed() {
  const std::size_t open = connections.fetch_sub(1) - 1;
  {
    locks::MutexLock lock(&accept_mu);
    if (accept_paused && !accept_stopped && open < options.max_connections) {
      accept_paused = false;
      asio::post(ioc, [this] { Accept(); });
    }
  }
  // head_bytes_peak holds the highest usage seen at any connection close since the last trim. The
  // loop raises it, and stops once another thread has stored a higher value.
  const std::size_t used = core.head_bytes.Used();
  std::size_t peak = head_bytes_peak.load();
  while (used > peak && !head_bytes_peak.compare_exchange_weak(peak, used)) {
  }
  // With a peak of 6 MiB and 0.5 MiB now in use, malloc_trim runs and the peak drops to 0.5 MiB,
  // so no later close trims until usage is again seen at 4 MiB or more. The strong exchange lets
  // only one of several closing threads trim.
  if (used <= kTrimBelow && peak >= kTrimAfterPeak && head_bytes_peak.compare_exchange_strong(peak, used)) {
    ::malloc_trim(0);
  }
}

// Later calls leave the first reason in place and only stop the io_context again. ioc.stop makes
// every RunIo return, and that ends Serve.
void Server::Impl::Stop(errors::Error why) {
  {
    locks::MutexLock lock(&mu);
    if (!stop_reason) stop_reason = std::move(why);
  }
  ioc.stop();
}

void Server::Impl::RunIo() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // A completion handler failed (out of memory, most likely); its
      // connection is lost, the others go on.
      if (logging::Enabled(logging::Level::kInfo)) {
        std::string text = std::string("http: connection failed: ") + e.what();
        logging::Info(text);
      }
    }
  }
}

Server::Server(std::string address, const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), router, options)) {}

// accept_stopped is set first, so a connection closing during teardown posts no new accept. Then
// the io_context and both pools are stopped.
Server::~Server() {
  {
    locks::MutexLock lock(&impl_->accept_mu);
    impl_->accept_stopped = true;
  }
  Close();
  impl_->pool.Stop();
  impl_->blocking_pool.Stop();
}

errors::Status Server::Listen() {
  return impl_->Listen();
}

int Server::Port() const {
  return impl_->port.load();
}

errors::Error Server::Serve() {
  Impl& s = *impl_;
  {
    locks::MutexLock lock(&s.mu);
    if (s.served || s.stop_reason) return errors::Error("http: Server closed");
    s.served = true;
  }
  if (!s.acceptor.is_open()) {
    if (auto st = s.Listen(); !st) return st.error();
  }
  // The work guard keeps run from returning when no operation is pending, so Serve ends through
  // Stop.
  auto work = asio::make_work_guard(s.ioc);
  s.Accept();
  std::vector<std::thread> threads;
  // The calling thread counts as one of the io_threads; with io_threads 0 or 1 it runs the
  // io_context alone.
  for (std::size_t i = 1; i < s.options.io_threads; ++i) threads.emplace_back([&s] { s.RunIo(); });
  s.RunIo();
  for (std::thread& t : threads) t.join();
  s.pool.Stop();
  s.blocking_pool.Stop();
  locks::MutexLock lock(&s.mu);
  // Stop sets stop_reason before it stops the io_context, so once run has returned through it the
  // reason is there to return.
  return *s.stop_reason;
}

void Server::Close() {
  impl_->Stop(errors::Error("http: Server closed"));
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    locks::MutexLock lock(&s.accept_mu);
    s.accept_stopped = true;
  }
  // Closing the acceptor and cancelling the retry timer are posted so that they run on an I/O
  // thread. The pending accept then completes with operation_aborted, and a pending retry wait is
  // cancelled.
  asio::post(s.ioc, [&s] {
    error_code ec;
    s.retry_timer.cancel();
    s.acceptor.close(ec);
  });
  // A request that counts itself in flight before it sees this is waited
  // for; one that sees it first does not start.
  s.core.stopping.store(true);
  // Live connections are copied out under core.mu, skipping expired ones, and are told to stop
  // after the lock is released. The shared_ptrs keep each one alive until live.clear.
  std::vector<std::shared_ptr<internal::Stoppable>> live;
  {
    locks::MutexLock lock(&s.core.mu);
    for (const auto& weak : s.core.live) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) c->StopWhenIdle();
  live.clear();
  // Polls every 5 ms. At the deadline it returns false and leaves the remaining requests running.
  while (s.core.in_flight.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t Server::Connections() const {
  return impl_->connections.load();
}

}  // namespace http
