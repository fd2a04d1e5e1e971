#include "http/connection.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/reply.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/response_writer.h"
#include "http/serve.h"
#include "http/server.h"
#include "http/status.h"
#include "http/tls.h"
#include "log/logger.h"

namespace http::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A request's first read buffer; it doubles as the head grows, up to room
// enough to see the head pass kMaxHeaderBytes. Only what grows past the
// first buffer is charged to the shared budget, so that a flood of large
// heads cannot keep ordinary requests out.
constexpr std::size_t kFirstBuffer = 4 * 1024;
constexpr std::size_t kMaxBuffer = kMaxHeaderBytes + kFirstBuffer;
constexpr std::size_t kMinRead = 1024;
// Storage grown past this for one large request is released after it.
constexpr std::size_t kKeepCapacity = 16 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the client sees our last answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kDrainChunk = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string FormatAddr(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out += '[';
    out += addr.to_string();
    out += ']';
  } else {
    out = addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// What a connection is doing; every state but kServing belongs to its strand.
enum class State {
  kWaiting,  // kept alive, no byte of the next request yet: the idle limit
  kHead,     // reading a request head: the head limit
  kBody,     // reading (and discarding) a body: the stall limit
  kServing,  // the handler runs, or its answer is written from its worker
  kWriting,  // an answer waits for the socket: the stall limit
  kClosing,  // answered and shut down for sending; lingering
  kClosed,
};

// Over plain TCP (Stream = tcp::socket) or TLS (an ssl::stream over one).
template <typename Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>>, public Stoppable {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  Connection(tcp::socket socket, ServerCore& core) requires(!kTls)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), core_(core) {}
  Connection(tcp::socket socket, ServerCore& core, asio::ssl::context& tls) requires(kTls)
      : stream_(std::move(socket), tls), timer_(stream_.get_executor()), core_(core) {}

  ~Connection() {
    ReleaseBuffer();
    {
      locks::MutexLock lock(&core_.mu);
      core_.live.erase(entry_);
    }
    if (counted_) core_.in_flight.fetch_sub(1);
    if (core_.on_closed) core_.on_closed();
  }

  void Start() {
    {
      locks::MutexLock lock(&core_.mu);
      entry_ = core_.live.insert(core_.live.end(), this->weak_from_this());
    }
    error_code ec;
    socket().set_option(tcp::no_delay(true), ec);
    socket().non_blocking(true, ec);
    if (auto ep = socket().remote_endpoint(ec); !ec) request_.SetRemoteAddr(FormatAddr(ep));
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->core_.stopping.load()) return self->CloseNow();
      if constexpr (kTls) {
        self->Handshake();
      } else {
        self->BeginRequest(State::kHead);  // a new connection owes its first head at once
      }
    });
  }

  void StopWhenIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      switch (self->state_) {
        case State::kWaiting:
        case State::kHead:
        case State::kBody: return self->CloseNow();
        default: return;  // an answer in progress: Next closes after it
      }
    });
  }

 private:
  tcp::socket& socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The handshake falls under the limit of the first request head. One that
  // fails (a plain-HTTP caller, an unknown certificate authority) only
  // closes its own connection.
  void Handshake() {
    state_ = State::kHead;
    Arm(core_.limits.head_timeout);
    stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
      if (self->timed_out_ || ec) return self->CloseNow();
      self->BeginRequest(State::kHead);
    });
  }

  // --- reading ---------------------------------------------------------------

  void BeginRequest(State state) {
    writer_.Reset();
    parser_.emplace(request_);
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    header_done_ = false;
    state_ = buffer_.size() > 0 ? State::kHead : state;
    Arm(state_ == State::kWaiting ? core_.limits.idle_timeout : core_.limits.head_timeout);
    if (buffer_.size() > 0) return Parse();  // pipelined
    // TLS may hold decrypted bytes that the socket no longer shows.
    if constexpr (kTls) {
      ReadSome();
    } else {
      WaitReadable();
    }
  }

  // Waits for the next bytes without holding a buffer.
  void WaitReadable() {
    socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (self->timed_out_) return self->OnTimedOut();
      if (ec) return self->CloseNow();
      if (self->state_ == State::kWaiting) {
        self->state_ = State::kHead;
        self->Arm(self->core_.limits.head_timeout);
      }
      self->ReadSome();
    });
  }

  // Buffer room for the next read, charged to the shared budget while the
  // head is incomplete. False when the budget or the head limit is spent.
  bool MakeRoom() {
    if (buffer_.capacity() - buffer_.size() >= kMinRead) return true;
    const std::size_t target = buffer_.capacity() == 0 ? kFirstBuffer : std::min(2 * buffer_.capacity(), kMaxBuffer);
    if (target <= buffer_.capacity()) return buffer_.capacity() > buffer_.size();
    const std::size_t charge = target - kFirstBuffer;
    if (!core_.head_bytes.Take(charge - charged_)) return false;
    charged_ = charge;
    buffer_.reserve(target);
    return true;
  }

  void ReadSome() {
    if (!MakeRoom()) {
      return AnswerError(kStatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
    }
    stream_.async_read_some(buffer_.prepare(buffer_.capacity() - buffer_.size()),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const error_code& ec, std::size_t n) {
    buffer_.commit(n);
    if (timed_out_) return OnTimedOut();
    if (ec) return CloseNow();                                    // the peer went away, mid-request or between requests
    if (state_ == State::kBody) Arm(core_.limits.stall_timeout);  // progress
    Parse();
  }

  void Parse() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == beast::http::error::need_more) break;
      if (ec) return OnParseError(ec);
      if (!header_done_ && parser_->is_header_done()) {
        header_done_ = true;
        if (!OnHeader()) return;
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) return Dispatch();
    if (header_done_ && state_ != State::kBody) {
      state_ = State::kBody;
      Arm(core_.limits.stall_timeout);
    }
    if (continue_pending_) return;  // reading resumes once "100 Continue" is out
    ReadSome();
  }

  // The head is complete. False when it was answered already.
  bool OnHeader() {
    writer_.Reset();
    if (RefuseHead(request_, writer_)) {
      Answer();
      return false;
    }
    if (!parser_->is_done() && request_.Version() >= 11 && EqualFold(request_.Header("Expect"), "100-continue")) {
      continue_pending_ = true;
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          self->continue_pending_ = false;
                          if (self->timed_out_) return self->OnTimedOut();
                          if (ec) return self->CloseNow();
                          self->Parse();
                        });
    }
    return true;
  }

  void OnParseError(const error_code& ec) {
    if (ec == beast::http::error::header_limit) {
      return AnswerError(kStatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
    }
    AnswerError(kStatusBadRequest, "400 Bad Request");
  }

  // --- time limits -----------------------------------------------------------

  void Arm(std::chrono::milliseconds limit) {
    const unsigned gen = ++timer_gen_;
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnTimer();
    });
  }

  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void OnTimer() {
    switch (state_) {
      case State::kHead:
      case State::kBody:
        // The pending read ends with operation_aborted and answers 408.
        timed_out_ = true;
        socket().cancel();
        return;
      case State::kServing: return;
      default:  // idle too long, an answer nobody reads, or the linger is over
        return CloseNow();
    }
  }

  void OnTimedOut() {
    timed_out_ = false;
    if (state_ == State::kClosed) return;
    AnswerError(kStatusRequestTimeout, "408 Request Timeout");
  }

  // --- serving ---------------------------------------------------------------

  void Dispatch() {
    Disarm();
    // Counted before the stop is looked at: a stop that begins meanwhile
    // either waits for this request or is seen here.
    core_.in_flight.fetch_add(1);
    counted_ = true;
    if (core_.stopping.load()) return CloseNow();  // not started once the server stops
    // The request is read: its buffer is not needed while it is served.
    FitBuffer();
    routed_ = core_.router.Resolve(request_);
    workers::Pool& pool = routed_.MayBlock() ? core_.blocking_pool : core_.pool;
    state_ = State::kServing;
    if (!pool.Submit([self = this->shared_from_this()] { self->RunHandler(); })) {
      core_.in_flight.fetch_sub(1);
      counted_ = false;
      AnswerError(kStatusServiceUnavailable, "503 Service Unavailable");
    }
  }

  // Runs on a worker thread; touches the socket only while no other
  // operation of it is pending.
  void RunHandler() {
    close_ = ServeRequest(routed_, request_, parser_->keep_alive(), writer_);
    head_only_ = request_.Method() == "HEAD";
    if (core_.stopping.load()) close_ = true;  // the last answer of a stopping server
    SendAnswer(request_.Version());
  }

  // Answers a request that cannot be served and closes the connection.
  // Runs on the strand.
  void AnswerError(int status, std::string_view message) {
    writer_.Reset();
    Error(writer_, message, status);
    writer_.Finish();
    Answer();
  }

  // Sends the finished answer in writer_, then closes.
  void Answer() {
    Disarm();
    close_ = true;
    head_only_ = false;
    state_ = State::kServing;
    SendAnswer(11);
  }

  // Writes the answer straight to a plain socket while it takes the bytes;
  // the rest, and every TLS answer, waits on the strand under the stall limit.
  void SendAnswer(int request_version) {
    head_.clear();
    AppendResponseHead(head_, writer_, request_version, close_);
    body_ = head_only_ || !BodyAllowedForStatus(writer_.StatusCode()) ? std::string_view() : writer_.Body();
    const std::size_t total = head_.size() + body_.size();
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      return asio::post(stream_.get_executor(), [self] { self->WriteRest(); });
    }
    while (sent_ < total) {
      error_code ec;
      const std::size_t n = socket().write_some(Remaining(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return asio::post(stream_.get_executor(), [self] { self->WriteRest(); });
      }
      if (ec && ec != asio::error::interrupted) {
        return asio::post(stream_.get_executor(), [self] { self->CloseNow(); });
      }
      sent_ += n;
    }
    asio::post(stream_.get_executor(), [self] { self->Next(); });
  }

  void WriteRest() {
    state_ = State::kWriting;
    Arm(core_.limits.stall_timeout);
    asio::async_write(stream_, Remaining(), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->Next();
    });
  }

  std::array<asio::const_buffer, 2> Remaining() const {
    std::size_t sent = sent_;
    if (sent < head_.size()) {
      return {asio::buffer(head_.data() + sent, head_.size() - sent), asio::buffer(body_)};
    }
    sent -= head_.size();
    return {asio::const_buffer(), asio::buffer(body_.data() + sent, body_.size() - sent)};
  }

  // After an answer, on the strand: the next request, or the end.
  void Next() {
    Disarm();
    sent_ = 0;
    if (counted_) {
      counted_ = false;
      core_.in_flight.fetch_sub(1);
    }
    if (close_ || core_.stopping.load()) return CloseGracefully();
    request_.ShrinkIfLarge(kKeepCapacity);
    writer_.ShrinkIfLarge(kKeepCapacity);
    if (head_.capacity() > kKeepCapacity) head_.shrink_to_fit();
    FitBuffer();
    BeginRequest(State::kWaiting);
  }

  // --- closing ---------------------------------------------------------------

  // Keeps only what pipelined requests left in the buffer.
  void FitBuffer() {
    if (buffer_.size() == 0) return ReleaseBuffer();
    if (buffer_.capacity() <= kKeepCapacity) return;
    buffer_.shrink_to_fit();
    const std::size_t charge = buffer_.capacity() > kFirstBuffer ? buffer_.capacity() - kFirstBuffer : 0;
    core_.head_bytes.Give(charged_ - charge);
    charged_ = charge;
  }

  void ReleaseBuffer() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    core_.head_bytes.Give(charged_);
    charged_ = 0;
  }

  // Stops sending and reads until the client closes or the linger time ends.
  void CloseGracefully() {
    ReleaseBuffer();
    state_ = State::kClosing;
    Arm(kLingerTime);
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->CloseNow(); });
      return;
    }
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    drain_ = std::make_unique<char[]>(kDrainChunk);
    Drain();
  }

  void Drain() {
    socket().async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                               if (ec) return self->CloseNow();
                               self->Drain();
                             });
  }

  void CloseNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    Disarm();
    error_code ec;
    socket().close(ec);
    ReleaseBuffer();
    if (counted_) {
      counted_ = false;
      core_.in_flight.fetch_sub(1);
    }
  }

  Stream stream_;
  asio::steady_timer timer_;
  ServerCore& core_;
  ServerCore::Registry::iterator entry_;
  State state_ = State::kHead;
  unsigned timer_gen_ = 0;
  bool timed_out_ = false;
  bool continue_pending_ = false;
  bool header_done_ = false;
  bool counted_ = false;  // counts in core_.in_flight

  beast::flat_buffer buffer_;
  std::size_t charged_ = 0;  // of core_.head_bytes: buffer_ beyond its first kFirstBuffer
  std::optional<RequestParser> parser_;
  Request request_;
  Router::Routed routed_;
  ResponseWriter writer_;
  std::string head_;
  std::string_view body_;
  std::size_t sent_ = 0;
  bool close_ = false;
  bool head_only_ = false;
  std::unique_ptr<char[]> drain_;
};

}  // namespace

void StartConnection(tcp::socket socket, ServerCore& core) {
  if (core.tls) {
    std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(std::move(socket), core, core.tls->native())->Start();
    return;
  }
  std::make_shared<Connection<tcp::socket>>(std::move(socket), core)->Start();
}

}  // namespace http::internal
