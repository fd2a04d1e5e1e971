#include "http/connection.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/reply.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "http/status.h"
#include "log/logger.h"

namespace http::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Buffers that grew past this for one large request are released after it.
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
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// Errors of the peer or the socket rather than of the request's syntax.
bool IsTransportError(const error_code& ec) {
  static const boost::system::error_category& http_category =
      make_error_code(beast::http::error::bad_target).category();
  return ec.category() != http_category ||
         ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ServerCore& core) : socket_(std::move(socket)), core_(core) {}

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    if (auto ep = socket_.remote_endpoint(ec); !ec) request_.SetRemoteAddr(FormatAddr(ep));
    ReadHeader();
  }

 private:
  void ReadHeader() {
    writer_.Reset();
    parser_.emplace(request_);
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    beast::http::async_read_header(socket_, buffer_, *parser_,
                                   [self = shared_from_this()](error_code ec, std::size_t) {
                                     self->OnHeader(ec);
                                   });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    if (request_.Version() >= 11 && !request_.Headers().Has("Host")) {
      return AnswerError(kStatusBadRequest, "400 Bad Request: missing required Host header");
    }
    if (parser_->is_done()) return Dispatch();
    if (request_.Version() >= 11 && EqualFold(request_.Header("Expect"), "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->CloseNow();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // Reads the rest of the body, which the parser discards as it goes.
  void ReadBody() {
    beast::http::async_read(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->OnReadError(ec);
                              self->Dispatch();
                            });
  }

  void OnReadError(const error_code& ec) {
    if (ec == beast::http::error::header_limit) {
      return AnswerError(kStatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
    }
    if (IsTransportError(ec)) return CloseNow();
    AnswerError(kStatusBadRequest, "400 Bad Request");
  }

  void Dispatch() {
    routed_ = core_.router.Resolve(request_);
    workers::Pool& pool = routed_.MayBlock() ? core_.blocking_pool : core_.pool;
    if (!pool.Submit([self = shared_from_this()] { self->RunHandler(); })) {
      AnswerError(kStatusServiceUnavailable, "503 Service Unavailable");
    }
  }

  // Runs on a worker thread.
  void RunHandler() {
    close_ = !parser_->keep_alive();
    head_only_ = request_.Method() == "HEAD";
    try {
      routed_.Serve(writer_, request_);
    } catch (const std::exception& e) {
      HandlerFailed(e.what());
    } catch (...) {
      HandlerFailed("unknown exception");
    }
    writer_.Finish();
    if (HasToken(writer_.SentHeader().Get("Connection"), "close")) close_ = true;
    SendAnswer(request_.Version());
  }

  void HandlerFailed(std::string_view what) {
    if (logging::Enabled(logging::Level::kInfo)) {
      std::string text = "http: handler failed serving ";
      text += request_.RemoteAddr();
      text += ": ";
      text += what;
      logging::Info(text);
    }
    // Nothing has reached the client yet: the whole answer is buffered.
    writer_.Reset();
    Error(writer_, "500 Internal Server Error", kStatusInternalServerError);
    close_ = true;
  }

  // Answers a request that cannot be served and closes the connection.
  void AnswerError(int status, std::string_view message) {
    writer_.Reset();
    Error(writer_, message, status);
    writer_.Finish();
    close_ = true;
    head_only_ = false;
    SendAnswer(11);
  }

  // Writes the answer, from whichever thread finished it: straight to the
  // socket while it takes the bytes, else asynchronously.
  void SendAnswer(int request_version) {
    head_.clear();
    AppendResponseHead(head_, writer_, request_version, close_);
    body_ = head_only_ || !BodyAllowedForStatus(writer_.StatusCode()) ? std::string_view()
                                                                        : writer_.Body();
    std::size_t sent = 0;
    const std::size_t total = head_.size() + body_.size();
    while (true) {
      auto buffers = Remaining(sent);
      error_code ec;
      std::size_t n = socket_.write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
          if (ec) return self->CloseNow();
          self->AfterAnswer();
        });
        return;
      }
      if (ec && ec != asio::error::interrupted) return CloseNow();
      sent += n;
      if (sent == total) return AfterAnswer();
    }
  }

  std::array<asio::const_buffer, 2> Remaining(std::size_t sent) const {
    if (sent < head_.size()) {
      return {asio::buffer(head_.data() + sent, head_.size() - sent), asio::buffer(body_)};
    }
    sent -= head_.size();
    return {asio::const_buffer(), asio::buffer(body_.data() + sent, body_.size() - sent)};
  }

  void AfterAnswer() {
    if (close_) return CloseGracefully();
    request_.ShrinkIfLarge(kKeepCapacity);
    writer_.ShrinkIfLarge(kKeepCapacity);
    if (head_.capacity() > kKeepCapacity) head_.shrink_to_fit();
    if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
    ReadHeader();
  }

  // Stops sending and reads until the client closes or the linger time ends.
  void CloseGracefully() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    strand_.emplace(asio::make_strand(socket_.get_executor()));
    linger_.emplace(*strand_, kLingerTime);
    linger_->async_wait(asio::bind_executor(*strand_, [self = shared_from_this()](error_code ec) {
      if (!ec) self->CloseNow();
    }));
    asio::dispatch(*strand_, [self = shared_from_this()] { self->Drain(); });
  }

  void Drain() {
    if (!socket_.is_open()) return;
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kDrainChunk),
                            asio::bind_executor(*strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->CloseNow();
                              self->Drain();
                            }));
  }

  void CloseNow() {
    error_code ec;
    if (linger_) linger_->cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  ServerCore& core_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Router::Routed routed_;
  ResponseWriter writer_;
  std::string head_;
  std::string_view body_;
  bool close_ = false;
  bool head_only_ = false;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> linger_;
};

}  // namespace

void StartConnection(tcp::socket socket, ServerCore& core) {
  std::make_shared<Connection>(std::move(socket), core)->Start();
}

}  // namespace http::internal
