// HTTP requests as bytes on a connection: the input is fed to the server's
// request parser in pieces (the first byte picks their size), one request
// after another while the connection stays open, as the server reads them.
// Each complete request is served by the service's routes (no store open)
// and its response head built.
//
// Properties: the parser consumes no more than it was given and never moves
// backwards; every response head is one status line and well-formed header
// lines, whatever bytes the request carried (no header injection).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "cmd/api/handlers.h"
#include "cmd/config/config.h"
#include "http/header_map.h"
#include "http/reply.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/router.h"
#include "http/serve.h"
#include "http/server.h"
#include "log/logger.h"

namespace {

http::Router* g_router = nullptr;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckHead(std::string_view head) {
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 13 || !head.ends_with("\r\n\r\n")) {
    Fail("malformed response head", head);
  }
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') Fail("status is not three digits", head);
  }
  std::string_view lines = head.substr(0, head.size() - 2);
  bool first = true;
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    if (end == std::string_view::npos) Fail("line without CRLF", head);
    const std::string_view line = lines.substr(0, end);
    if (line.find_first_of("\r\n") != std::string_view::npos) Fail("bare CR or LF in a line", head);
    if (!first) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || !http::ValidHeaderName(line.substr(0, colon))) {
        Fail("malformed header line", line);
      }
    }
    first = false;
    lines.remove_prefix(end + 2);
  }
}

// Serves one complete request as the connection does and returns whether
// the connection stays open.
bool Answer(http::Request& req, bool keep_alive) {
  http::ResponseWriter w;
  const bool close = http::RefuseHead(req, w) || http::ServeRequest(g_router->Resolve(req), req, keep_alive, w);
  std::string head;
  http::AppendResponseHead(head, w, req.Version(), close);
  CheckHead(head);
  return !close;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::AppConfig.AuthToken = "fuzz-token-request-31";
  logging::SetSinkForTesting([](std::string_view) {});
  logging::SetLevel(logging::Level::kError);
  static http::Router router;
  if (!api::RegisterRoutes(router)) Fail("registering the routes failed");
  g_router = &router;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t delivered = 0;  // bytes of input the "socket" has handed over
  std::size_t consumed = 0;   // bytes the parsers have taken
  http::Request req;
  for (int requests = 0; requests < 64; ++requests) {
    http::internal::RequestParser parser(req);
    parser.header_limit(http::kMaxHeaderBytes);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (consumed == delivered) {
        if (delivered == input.size()) {
          if (parser.got_some()) parser.put_eof(ec);
          return 0;  // the client closed the connection
        }
        delivered = std::min(input.size(), delivered + piece);
      }
      const std::size_t n = parser.put(boost::asio::buffer(input.data() + consumed, delivered - consumed), ec);
      if (n > delivered - consumed) Fail("parser consumed more than it was given");
      consumed += n;
      if (ec == boost::beast::http::error::need_more) {
        if (delivered == input.size()) {
          if (parser.got_some()) parser.put_eof(ec);
          return 0;
        }
        delivered = std::min(input.size(), delivered + piece);
        continue;
      }
      if (ec) return 0;  // answered 400 or 431 and closed
    }
    if (!Answer(req, parser.keep_alive())) return 0;
  }
  return 0;
}
