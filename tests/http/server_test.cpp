/*
 * End-to-end tests of Server over loopback sockets. Each ServerTest starts a server on a port the
 * kernel picks, runs Serve on its own thread and stops it in TearDown, while HttpClient sends raw
 * request bytes and parses the answers. The tests cover keep-alive, HTTP/1.0, HEAD, request
 * bodies, 100-continue, header limits, malformed requests, pipelining, and handlers that block or
 * throw. They also cover failed accepts, thread use and listen errors. A Blocker holds the
 * blocking handler until the test releases it.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "blocker.h"
#include "testutil/http_client.h"
#include "testutil/log_capture.h"

// g++ 12 at -O3 warns falsely of overlapping copies in inlined string
// concatenation (-Wrestrict, GCC bug 105329) in this file's tests.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace http {
namespace {

using namespace std::chrono_literals;
using httptest::Blocker;
using testutil::HttpClient;

// About the size of a client configuration document.
const std::string kDocument = "[Interface]\nPrivateKey = " + std::string(44, 'k') +
                              "\nAddress = fd00::2/128\nDNS = fd00::1\n\n"
                              "[Peer]\nPublicKey = " +
                              std::string(44, 'p') + "\nAllowedIPs = ::/0\nEndpoint = vpn.example:51820\n" +
                              std::string(80, '#') + "\n";

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The id is ignored, so every /doc/N target answers with the same kDocument.
    Handle("GET /doc/{id}", [](ResponseWriter& w, const Request&) {
      w.Header().Set("Content-Disposition", "attachment; filename=\"wg0.conf\"");
      (void)w.Write(kDocument);
    });
    Handle("POST /create/{vpn_id}",
           [](ResponseWriter& w, const Request& r) { (void)w.Write("created " + std::string(r.PathValue("vpn_id"))); });
    Handle("GET /empty", [](ResponseWriter&, const Request&) {});
    // may_block routes this handler to the server's blocking handlers; the blocker holds each call
    // until Release or for at most 10 s.
    Handle("GET /block",
           [this](ResponseWriter& w, const Request&) {
             blocker_.Enter();
             (void)w.Write("unblocked");
           },
           {.may_block = true});
    Handle("GET /throw", [](ResponseWriter& w, const Request&) {
      (void)w.Write("partial");
      // Throwing after a partial write reaches the 500 path; the test below expects none of
      // "partial" on the wire.
      throw std::runtime_error("boom");
    });
    Handle("GET /auth", [](ResponseWriter& w, const Request& r) {
      (void)w.Write("[" + std::string(r.Header("Authorization")) + "]");
    });
    // ":0" lets the kernel pick a free port; Port is read after Listen has bound it.
    server_ = std::make_unique<Server>(":0", router_);
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
    // Serve runs until Close, and its returned error is kept for TearDown to check.
    serve_thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  void TearDown() override {
    // Releasing first means no handler still sits in Enter, which could wait up to 10 s, while the
    // server closes.
    blocker_.Release();
    server_->Close();
    serve_thread_.join();
    ASSERT_TRUE(serve_result_);
    // A Serve ended by Close still returns an error, with the message "http: Server closed".
    EXPECT_EQ(serve_result_->message(), "http: Server closed");
  }

  void Handle(std::string_view pattern, Handler h, RouteOptions options = {}) {
    ASSERT_TRUE(router_.Handle(pattern, std::move(h), options));
  }

  // extra is inserted as raw field lines and must end each with CR LF; the last CR LF ends the
  // head.
  static std::string Get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
  }

  Router router_;
  Blocker blocker_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread serve_thread_;
  std::optional<errors::Error> serve_result_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsWithDateAndLength) {
  HttpClient c(port_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    // Three answers on one connection, none with a Connection field, show that the connection
    // stays open between requests.
    auto r = c.RoundTrip(Get("/doc/" + std::to_string(i)));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, kDocument);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(kDocument.size()));
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"wg0.conf\"");
    EXPECT_TRUE(r.Header("Date").ends_with(" GMT"));
    EXPECT_FALSE(r.Has("Connection"));
  }
  auto empty = c.RoundTrip(Get("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.status, 200);
  // An empty answer on the wire carries Content-Length 0 and Date, but no Content-Type.
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_FALSE(empty.Has("Content-Type"));
  EXPECT_TRUE(empty.Has("Date"));
  // Router answers over the wire.
  auto missing = c.RoundTrip(Get("/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Lower-case "post" is not POST, so /doc/1 answers 405 with Allow naming GET and HEAD.
  auto wrong = c.RoundTrip("post /doc/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET, HEAD");
  // In absolute form the host, port and query play no part in routing.
  auto absolute = c.RoundTrip("GET http://elsewhere:81/doc/5?q HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute.body, kDocument);
}

TEST_F(ServerTest, ListensOnIpv6AndIpv4Alike) {
  HttpClient v6(port_, 10s, "::1");
  // Reaching the same port through ::1 shows that the listener takes IPv6 as well as IPv4; hosts
  // without IPv6 loopback skip.
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback on this host";
  auto r = v6.RoundTrip(Get("/doc/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, kDocument);
}

TEST_F(ServerTest, ClientAskingToCloseGetsConnectionCloseAndEof) {
  HttpClient c(port_);
  auto r = c.RoundTrip(Get("/doc/1", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ReadsEof());
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  {
    HttpClient c(port_);
    // An HTTP/1.0 request without Host is served with an HTTP/1.1 status line; since keep-alive
    // was not asked for, the server sends no Connection field and closes.
    auto r = c.RoundTrip("GET /doc/1 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, kDocument);
    EXPECT_FALSE(r.Has("Connection"));
    EXPECT_TRUE(c.ReadsEof());
  }
  HttpClient c(port_);
  for (int i = 0; i < 2; ++i) {
    // When keep-alive is asked for, each answer states it, and the second round trip on the same
    // connection succeeds.
    auto r = c.RoundTrip("GET /doc/1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.body, kDocument);
  }
}

TEST_F(ServerTest, HeadGetsTheHeadersOfGetAndNoBody) {
  HttpClient c(port_);
  // head_only makes the client read no body: a HEAD answer states the GET body's length but
  // carries none.
  auto head = c.RoundTrip("HEAD /doc/7 HTTP/1.1\r\nHost: test\r\n\r\n", /*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kDocument.size()));
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.Header("Content-Disposition"), "attachment; filename=\"wg0.conf\"");
  // Had a body followed, this answer would not start with a status line.
  auto get = c.RoundTrip(Get("/doc/7"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(get.body, kDocument);
}

TEST_F(ServerTest, LargeRequestBodiesAreReadAndDiscarded) {
  HttpClient c(port_);
  const std::string chunk(64 * 1024, 'b');
  // 10 MiB in 160 chunks of 64 KiB; the handler ignores the body, and the request that follows on
  // this connection is only answered if every body byte was read first.
  const std::size_t total = 10 * 1024 * 1024;
  ASSERT_TRUE(c.Send("POST /create/7 HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) ASSERT_TRUE(c.Send(chunk));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "created 7");

  // A chunked body, then the connection is still in step.
  auto chunked = c.RoundTrip(
      "POST /create/8 HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
  // Chunk sizes are hexadecimal: "10" announces the 16 bytes "0123456789abcdef", and the zero-size
  // chunk ends the body.
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked.body, "created 8");
  auto after = c.RoundTrip(Get("/doc/1"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after.body, kDocument);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  HttpClient c(port_);
  // Only the head is sent at first; the 4-byte body follows once the 100 Continue has been read.
  ASSERT_TRUE(c.Send("POST /create/3 HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.Read(/*head_only=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  auto r = c.RoundTrip("body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, "created 3");
}

TEST_F(ServerTest, OversizedHeaderGets431AndClose) {
  HttpClient c(port_);
  // The field value alone is kMaxHeaderBytes long, so the head is over the limit whatever else it
  // holds.
  std::string request = Get("/doc/1", "X-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n");
  c.Send(request);  // the server may stop reading part-way
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ReadsEof());
}

TEST_F(ServerTest, HeaderJustUnderTheLimitIsServed) {
  HttpClient c(port_);
  // The 200 bytes left cover the request line, Host, the field name and the line ends, so the head
  // stays under kMaxHeaderBytes.
  auto r = c.RoundTrip(Get("/doc/1", "X-Big: " + std::string(kMaxHeaderBytes - 200, 'x') + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  // Rows: no target or version, a field without a colon, a space in a field name, a bad
  // Content-Length, a bad chunk size, a bad percent escape, a target without a slash, HTTP/1.1
  // without Host, bare LF line ends, an unsupported version, and a request line with an extra
  // word.
  const std::string_view cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /doc/1 HTTP/1.1\r\nHost: test\r\nNo colon here\r\n\r\n",
      "GET /doc/1 HTTP/1.1\r\nHost: test\r\nBad Name: x\r\n\r\n",
      "POST /create/1 HTTP/1.1\r\nHost: test\r\nContent-Length: 12x\r\n\r\n",
      "POST /create/1 HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /doc/%zz HTTP/1.1\r\nHost: test\r\n\r\n",
      "GET doc/1 HTTP/1.1\r\nHost: test\r\n\r\n",
      "GET /doc/1 HTTP/1.1\r\n\r\n",  // no Host
      "GET /doc/1 HTTP/1.1\nHost: test\n\n",
      "GET /doc/1 HTTP/2.0\r\nHost: test\r\n\r\n",
      "GET /doc/1 HTTP/1.1 extra\r\nHost: test\r\n\r\n",
  };
  for (std::string_view request : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(request)));
    HttpClient c(port_);
    auto r = c.RoundTrip(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("400 Bad Request")) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ReadsEof());
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient c(port_);
  // Four requests in one write; /block is held, so the three behind it are already buffered and
  // must still be answered in the order sent.
  ASSERT_TRUE(c.Send(Get("/block") + Get("/doc/2") + "HEAD /doc/3 HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/empty")));
  ASSERT_TRUE(blocker_.WaitEntered(1));
  blocker_.Release();
  auto first = c.Read();
  auto second = c.Read();
  // The third answer is to HEAD and is read without a body; otherwise its Content-Length would
  // consume the fourth answer's bytes.
  auto third = c.Read(/*head_only=*/true);
  auto fourth = c.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first.body, "unblocked");
  EXPECT_EQ(second.body, kDocument);
  EXPECT_EQ(third.Header("Content-Length"), std::to_string(kDocument.size()));
  EXPECT_EQ(fourth.Header("Content-Length"), "0");
  // Nothing is left unread, so exactly four answers came.
  EXPECT_TRUE(c.pending().empty());
}

TEST_F(ServerTest, BlockedHandlersDoNotHoldBackOtherRequests) {
  // More blocked handlers than I/O threads and idle workers together.
  constexpr int kBlocked = 6;
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < kBlocked; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(waiting.back()->Send(Get("/block")));
  }
  ASSERT_TRUE(blocker_.WaitEntered(kBlocked));
  HttpClient other(port_);
  auto r = other.RoundTrip(Get("/doc/1"));  // bounded by the client's time-out
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, kDocument);
  blocker_.Release();
  for (auto& c : waiting) {
    auto done = c->Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done.body, "unblocked");
  }
}

// A route that may block has threads and a queue of its own: past both its
// requests are answered 503 without running, and the other routes go on.
TEST(ServerLimitsTest, FullBlockingPoolAnswers503AndOtherRoutesGoOn) {
  Router router;
  Blocker blocker;
  std::atomic<int> ran{0};
  ASSERT_TRUE(router.Handle("GET /block",
                            [&](ResponseWriter& w, const Request&) {
                              ++ran;
                              blocker.Enter();
                              (void)w.Write("unblocked");
                            },
                            {.may_block = true}));
  ASSERT_TRUE(router.Handle("GET /doc", [](ResponseWriter& w, const Request&) { (void)w.Write(kDocument); }));
  ServerOptions options;
  // With at most two threads and a queue of one, two /block calls run, the third waits in the
  // queue and a fourth gets 503.
  options.blocking_handlers = {.min_threads = 1, .max_threads = 2, .max_queue = 1};
  Server server(":0", router, options);
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });

  const std::string block = "GET /block HTTP/1.1\r\nHost: test\r\n\r\n";
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(server.Port()));
    ASSERT_TRUE(waiting.back()->Send(block));
    if (i < 2) {
      ASSERT_TRUE(blocker.WaitEntered(i + 1));
    }
  }
  std::this_thread::sleep_for(100ms);  // the third one reaches the queue
  HttpClient refused(server.Port());
  auto r = refused.RoundTrip(block);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "503 Service Unavailable\n");
  HttpClient other(server.Port());
  auto doc = other.RoundTrip("GET /doc HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc.body, kDocument);

  blocker.Release();
  for (auto& c : waiting) {
    auto done = c->Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done.body, "unblocked");
  }
  // Three handler runs: the refused request never ran its handler.
  EXPECT_EQ(ran.load(), 3);
  server.Close();
  serving.join();
}

TEST_F(ServerTest, ClientSendingOneByteAtATimeIsServed) {
  HttpClient c(port_);
  // One byte per send makes the server resume parsing across many partial reads; the padded
  // Authorization value is also trimmed on the way.
  std::string request = Get("/doc/1", "Authorization:   Bearer abc \t\r\n");
  for (char ch : request) ASSERT_TRUE(c.Send(std::string_view(&ch, 1)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, kDocument);
}

TEST_F(ServerTest, HeaderValuesComeTrimmedAndTheFirstOneCounts) {
  HttpClient c(port_);
  // Spaces and tabs around the value are trimmed, and of the two Authorization fields only the
  // first counts.
  auto r = c.RoundTrip(Get("/auth", "authorization:   Bearer abc \t\r\nAUTHORIZATION: Bearer second\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, "[Bearer abc]");
  auto none = c.RoundTrip(Get("/auth"));
  ASSERT_TRUE(none);
  // Without the field, Header gives an empty value and the body is "[]".
  EXPECT_EQ(none.body, "[]");
}

TEST_F(ServerTest, HandlerExceptionIsReportedAnswered500AndClosed) {
  testutil::LogCapture log;
  HttpClient c(port_);
  auto r = c.RoundTrip(Get("/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
  EXPECT_TRUE(c.ReadsEof());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line names the peer's address and ends with the exception's text.
  EXPECT_NE(lines[0].find(" level=INFO msg=\"http: handler failed serving 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": boom\"\n")) << lines[0];
}

TEST_F(ServerTest, FailedAcceptIsReportedAndRetried) {
  testutil::LogCapture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for the client's socket only, so the server's accept runs out. The
  // lowest free descriptor may be taken meanwhile by another thread; then
  // the client cannot connect and the attempt is repeated.
  std::unique_ptr<HttpClient> c;
  for (int attempt = 0; attempt < 5 && !(c && c->connected()); ++attempt) {
    c.reset();
    // dup(0) returns the lowest free descriptor, and closing it frees that number again. A limit
    // one above it then allows only that descriptor to open: with lowest_free 9, rlim_cur is 10
    // and descriptors 0 to 9 are allowed, so the client socket takes 9 and the server's accept
    // finds none.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    c = std::make_unique<HttpClient>(port_);
    if (!c->connected()) {
      // A failed connect restores the limit before the next try, so other threads are not left
      // short of descriptors.
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
  }
  bool reported = false;
  // Up to 1000 polls 10 ms apart, about 10 s, for the accept error line.
  for (int i = 0; i < 1000 && !reported; ++i) {
    for (const std::string& line : log.Lines()) {
      reported =
          reported || line.find("msg=\"http: accept error: Too many open files; retrying in ") != std::string::npos;
    }
    if (!reported) std::this_thread::sleep_for(10ms);
  }
  // The limit is restored before any assertion can end the test, and it also lets the server's
  // retried accept succeed.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(c->connected());
  EXPECT_TRUE(reported);
  auto r = c->RoundTrip(Get("/doc/1"));  // taken on a later try
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, kDocument);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  // Returns 0 when the directory cannot be opened.
  return n;
}

TEST_F(ServerTest, IdleConnectionsHoldNoThread) {
  const int before = ThreadCount();
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Each idle connection has been accepted once this answer arrives after them.
  auto r = idle.back()->RoundTrip(Get("/doc/1"));
  ASSERT_TRUE(r);
  // Forty idle connections add fewer than ten threads, so connections do not get a thread each.
  EXPECT_LT(ThreadCount(), before + 10);
}

TEST_F(ServerTest, PortInUseMakesServeFail) {
  Router router;
  // Uses the port the fixture's server already holds; Serve without Listen binds by itself and
  // fails.
  Server second(":" + std::to_string(port_), router);
  errors::Error err = second.Serve();
  // The message takes the form "listen tcp <address>: bind: " followed by the system's error text.
  EXPECT_EQ(err.message(), "listen tcp :" + std::to_string(port_) + ": bind: Address already in use");
}

TEST(ServerListenTest, BadAddressesFail) {
  Router router;
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {":99999", "listen tcp :99999: invalid port \"99999\""},
      {":http", "listen tcp :http: invalid port \"http\""},
      {"8080", "listen tcp 8080: missing port in address"},
      {"localhost:0", "listen tcp localhost:0: host must be an IP address"},
  };
  // Serve returns the address error without listening: a port over 65535, a service name, a
  // missing colon or a host name is refused.
  for (const Case& c : cases) {
    Server s(c.address, router);
    EXPECT_EQ(s.Serve().message(), c.want);
  }
}

TEST(ServerListenTest, ListensOnIpv6LoopbackToo) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /x", [](ResponseWriter& w, const Request&) { (void)w.Write("x"); }));
  Server s("[::1]:0", router);
  auto st = s.Listen();
  // Listen reports failure through its result; where there is no IPv6 loopback the test skips and
  // shows the message.
  if (!st) GTEST_SKIP() << "no IPv6 loopback: " << st.error().message();
  EXPECT_GT(s.Port(), 0);
}

}  // namespace
}  // namespace http
