// The HTTP API of the built binary, driven over loopback with stand-ins for
// the WireGuard tools: credential check, router answers, the five endpoints,
// their partial effects after a failing tool, and the log they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "blackbox/load_support.h"
#include "testutil/http_client.h"
#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

using testutil::ConfigFiles;
using testutil::Response;

// The credential that Start writes into the config and Call sends. TearDown fails the test if this
// text ever appears in the service's output.
constexpr const char* kToken = "tok-Kq83pZx1-Vw0r";
// These are the exact bodies the service answers, trailing newline included. ExpectPlainTextError
// compares content-length with their size, so the newline counts.
constexpr const char* kUnauthorized = "Unauthorized\n";
constexpr const char* kForbidden = "Forbidden\n";
constexpr const char* kInternal = "internal server error\n";
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kNotAllowed = "Method Not Allowed\n";
constexpr const char* kPlainText = "text/plain; charset=utf-8";
// Both create and config answers send the document as a download under this name.
constexpr const char* kAttachment = "attachment; filename=\"wg0.conf\"";

// Builds a bodiless HTTP/1.1 request. Each entry in header_lines must end in CRLF, and the final
// empty line ends the header block. With close false there is no Connection: close, so several
// requests can share one connection, as in the kept-alive test.
std::string RawRequest(const std::string& method, const std::string& target, const std::string& header_lines = "",
                       bool close = true) {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + header_lines +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Returns a whole header line with its CRLF, so it can be concatenated straight into header_lines.
// By default it carries the valid token.
std::string Bearer(const std::string& token = kToken) {
  return "Authorization: Bearer " + token + "\r\n";
}

// The record without its time: "level=INFO msg=Forbidden".
std::string WithoutTime(const std::string& line) {
  // Records start with the time field, so cutting at the first space drops it. For example,
  // "time=T level=INFO msg=Forbidden" becomes "level=INFO msg=Forbidden". A line with no space is
  // returned unchanged.
  const std::size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

// Checks every part of a refusal or error answer, not only the status. The what label says which
// case failed, since callers loop over many cases.
void ExpectPlainTextError(const Response& r, int status, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.Header("content-type"), kPlainText) << what;
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.Header("content-length"), std::to_string(body.size())) << what;
  EXPECT_EQ(r.headers.count("www-authenticate"), 0u) << what;
  EXPECT_EQ(r.headers.count("content-disposition"), 0u) << what;
}

// Every line of the service's output is one whole record.
void ExpectWholeRecords(const std::string& out) {
  // Output that does not end in a newline means the last record was cut off. On failure only the
  // last 300 characters are shown, to keep the message short. Empty output passes.
  ASSERT_TRUE(out.empty() || out.back() == '\n') << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  for (const std::string& line : testutil::Lines(out)) {
    // rfind at position 0 tests for a prefix. Finding no second "time=" shows that two records
    // were not written onto one line.
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_EQ(line.find("time=", 1), std::string::npos) << line;
    EXPECT_NE(line.find(" level="), std::string::npos) << line;
    EXPECT_NE(line.find(" msg="), std::string::npos) << line;
  }
}

// One running service with fake tools, a database in its own directory and
// the log read in steps.
class ApiTest : public testutil::BinaryTest {
 protected:
  // The wrapper stops the test when Start fails, instead of running the test body without a
  // service.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  void TearDown() override {
    // svc_ stays null when Start failed before creating the service, and then there is no output
    // to check.
    if (!svc_) return;
    const std::string out = svc_->Output();
    ExpectWholeRecords(out);
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the token reached the log";
  }

  // Forces the test token and picks a free port unless the caller chose one. The config is kept in
  // conf_ because Call and Raw need its port. The NewRecords call at the end moves mark_ past the
  // start-up records, so tests only see records from their own requests.
  void Start(ConfigFiles c = {}) {
    c.token = kToken;
    if (c.port == 0) c.port = testutil::FreePort();
    conf_ = c;
    testutil::WriteConfig(dir_.path(), c);
    svc_ = std::make_unique<testutil::Service>(Options());
    ASSERT_TRUE(svc_->WaitForPort(c.port)) << svc_->Output();
    NewRecords();
  }

  // Sends the test token on every request. Raw sends the given bytes as they are, for tests that
  // need unusual headers. The test sets the head flag for HEAD requests.
  Response Call(const std::string& method, const std::string& target) {
    return testutil::Request(conf_.port, method, target, kToken);
  }
  Response Raw(const std::string& raw, bool head = false) { return testutil::Send(conf_.port, raw, head); }

  // The records written since the last call, without their times.
  std::vector<std::string> NewRecords() {
    // Reads the whole output each time and keeps only what lies past mark_, so each record is
    // returned exactly once.
    const std::string out = svc_->Output();
    std::vector<std::string> records;
    for (const std::string& line : testutil::Lines(out.substr(mark_))) {
      records.push_back(WithoutTime(line));
    }
    mark_ = out.size();
    return records;
  }

  // Queries the service's SQLite file directly. Results come back as text, one line per row.
  std::string Db(const std::string& sql) { return blackbox::Sqlite(dir_ / "kestrum.db", sql); }
  // hex() turns the blob column into comparable text, so a before-and-after snapshot shows whether
  // any stored byte changed.
  std::string Rows() {
    return Db(
        "SELECT id, vpn_id, hex(private_key), public_key, address, is_enabled FROM client "
        "ORDER BY id");
  }
  // The result is "1\n" or "0\n", or "" when no row exists. Tests compare it with the newline
  // included.
  std::string Enabled(int vpn_id) {
    return Db("SELECT is_enabled FROM client WHERE vpn_id = " + std::to_string(vpn_id));
  }
  // Drops the trailing newline so the key can be spliced into expected tool command lines.
  std::string PublicKey(int vpn_id) {
    std::string key = Db("SELECT public_key FROM client WHERE vpn_id = " + std::to_string(vpn_id));
    if (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  }

  // The tool runs since the last call.
  std::vector<std::string> NewCalls() {
    // Works like NewRecords, but keeps a count of tool runs already seen instead of a character
    // offset.
    const auto calls = tools_.Runs();
    std::vector<std::string> fresh(calls.begin() + static_cast<std::ptrdiff_t>(calls_seen_), calls.end());
    calls_seen_ = calls.size();
    return fresh;
  }

  // After a successful creation, drains its records and tool runs so the test that follows sees
  // only its own.
  void Create(int vpn_id) {
    auto r = Call("POST", "/create/" + std::to_string(vpn_id));
    ASSERT_EQ(r.status, 200) << r.body;
    NewRecords();
    NewCalls();
  }

  ConfigFiles conf_;
  std::unique_ptr<testutil::Service> svc_;
  // The offset into the service output up to which NewRecords has already returned records.
  std::size_t mark_ = 0;
  // The number of tool runs already handed out by NewCalls.
  std::size_t calls_seen_ = 0;
};

// One entry per endpoint. The test appends the client number to path.
struct Route {
  std::string method;
  std::string path;   // without the number
  std::string entry;  // the handler's entry record
};

// The config handler writes its entry record at DEBUG, unlike the other four, which use INFO.
const Route kRoutes[] = {
    {"POST", "/create/", "level=INFO msg=\"Call CreateHandler\""},
    {"DELETE", "/delete/", "level=INFO msg=\"Call DeleteHandler\""},
    {"PATCH", "/enable/", "level=INFO msg=\"Call EnableHandler\""},
    {"PATCH", "/disable/", "level=INFO msg=\"Call DisableHandler\""},
    {"GET", "/config/", "level=DEBUG msg=\"Func : GetConfigHandler\""},
};

TEST_F(ApiTest, RefusedRequestsAnswerInPlainTextAndTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  // The constant is copied into a std::string so that substr and + can build the altered tokens
  // below.
  const std::string token = kToken;
  struct Case {
    std::string headers;
    int status;
  };
  // A missing or blank header gives 401; any other value that is not exactly "Bearer " plus the
  // token gives 403. The cases show that the scheme is case-sensitive and an extra space is
  // refused. Only the first Authorization header counts: an empty first header gives 401 even when
  // a good one follows.
  const Case cases[] = {
      {"", 401},
      {"Authorization:\r\n", 401},
      {"Authorization:    \t  \r\n", 401},
      {"Authorization:\r\n" + Bearer(), 401},
      {"Authorization: bearer " + token + "\r\n", 403},
      {"Authorization: Bearer  " + token + "\r\n", 403},
      {"Authorization: " + token + "\r\n", 403},
      {"Authorization: Bearer " + token + "x\r\n", 403},
      {"Authorization: Bearer " + token.substr(0, token.size() - 1) + "\r\n", 403},
      {"Authorization: Bearer\r\n", 403},
      {"Authorization: Basic " + token + "\r\n", 403},
      {"Authorization: Bearer wrong\r\n" + Bearer(), 403},
  };
  const std::string rows_before = Rows();
  for (const Case& c : cases) {
    for (const Route& route : kRoutes) {
      // Client 7 exists and client 9 does not. Both get the same answer, so the check happens
      // before any lookup.
      for (const char* number : {"7", "9"}) {
        const std::string target = route.path + number;
        const std::string what = route.method + " " + target + " with [" + c.headers + "]";
        auto r = Raw(RawRequest(route.method, target, c.headers));
        ExpectPlainTextError(r, c.status, c.status == 401 ? kUnauthorized : kForbidden, what);
        const std::string line = c.status == 401 ? "level=INFO msg=Unauthorized" : "level=INFO msg=Forbidden";
        // Exactly one record per refusal, with no handler entry record, shows that the handler
        // never ran.
        EXPECT_EQ(NewRecords(), std::vector<std::string>{line}) << what;
        EXPECT_TRUE(NewCalls().empty()) << what;
      }
    }
  }
  // Compared over the whole table, after all twelve cases have run against all five routes.
  EXPECT_EQ(Rows(), rows_before);
}

TEST_F(ApiTest, AdmitsExactlyTheBearerToken) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  const std::string document = Call("GET", "/config/7").body;
  NewRecords();
  const std::string token = kToken;
  // The header name is matched in any case, surrounding spaces and tabs are ignored, and a good
  // first header wins over any later one.
  const std::string admitted[] = {
      Bearer(),
      "authorization: Bearer " + token + "\r\n",
      "AUTHORIZATION: Bearer " + token + "\r\n",
      "Authorization:  \t Bearer " + token + " \t \r\n",
      Bearer() + "Authorization: Bearer wrong\r\n",
      Bearer() + "Authorization:\r\n",
  };
  for (const std::string& headers : admitted) {
    auto r = Raw(RawRequest("GET", "/config/7", headers));
    EXPECT_EQ(r.status, 200) << headers;
    EXPECT_EQ(r.body, document) << headers;
    const auto records = NewRecords();
    ASSERT_FALSE(records.empty()) << headers;
    // The handler's entry record coming first proves the request got past the credential check.
    EXPECT_EQ(records.front(), "level=DEBUG msg=\"Func : GetConfigHandler\"") << headers;
  }
}

// Each request on a kept-alive connection is judged by itself.
TEST_F(ApiTest, KeptAliveConnectionJudgesEveryRequest) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  // Four pipelined requests on one connection. Only the last asks the server to close.
  const std::string raw = RawRequest("GET", "/config/7", Bearer(), false) + RawRequest("GET", "/config/7", "", false) +
                          RawRequest("GET", "/config/7", "Authorization: Bearer nope\r\n", false) +
                          RawRequest("GET", "/config/7", Bearer(), true);
  std::string rest = testutil::Exchange(conf_.port, raw);
  std::vector<Response> responses;
  // Splits the stream into answers: the head runs up to the blank line, and content-length gives
  // the body size. If the head ends at offset 150, the body starts at 154. The cap of five lets an
  // extra answer show up in the count check without the loop running on.
  while (!rest.empty() && responses.size() < 5) {
    Response r = testutil::ParseResponse(rest);
    const std::size_t body_at = rest.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << rest;
    // stoul throws when the header is missing, which also fails the test.
    const std::size_t length = std::stoul(r.Header("content-length"));
    r.body = rest.substr(body_at + 4, length);
    rest.erase(0, body_at + 4 + length);
    responses.push_back(r);
  }
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].status, 200);
  ExpectPlainTextError(responses[1], 401, kUnauthorized, "second");
  ExpectPlainTextError(responses[2], 403, kForbidden, "third");
  EXPECT_EQ(responses[3].status, 200);
  EXPECT_EQ(responses[3].body, responses[0].body);
}

// Paths that match no route give 404. A known path with the wrong method gives 405 plus Allow. An
// unclean path is redirected with 301 to its cleaned form, keeping the query. No request here
// carries a credential, so all of these are answered before the check. Method names are
// case-sensitive: "get" gets 405.
TEST_F(ApiTest, RouterAnswersNeedNoCredentialAndWriteNoLog) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string allow;     // 405
    std::string location;  // 301
  };
  const Case cases[] = {
      {"GET", "/create/", 404, "", ""},
      {"POST", "/create/", 404, "", ""},
      {"GET", "/config/7/", 404, "", ""},
      {"DELETE", "/config/7/", 404, "", ""},
      {"GET", "/config/7/x", 404, "", ""},
      {"POST", "/create/7/x", 404, "", ""},
      {"PATCH", "/enable/", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/configs/7", 404, "", ""},
      {"GET", "/create/7", 405, "POST", ""},
      {"HEAD", "/create/7", 405, "POST", ""},
      {"DELETE", "/create/7", 405, "POST", ""},
      {"POST", "/config/7", 405, "GET, HEAD", ""},
      {"get", "/config/7", 405, "GET, HEAD", ""},
      {"post", "/create/7", 405, "POST", ""},
      {"PUT", "/delete/7", 405, "DELETE", ""},
      {"GET", "/enable/7", 405, "PATCH", ""},
      {"POST", "/disable/7", 405, "PATCH", ""},
      {"GET", "//config/7?a=b", 301, "", "/config/7?a=b"},
      {"GET", "/config/./7?x=1&y=2", 301, "", "/config/7?x=1&y=2"},
      {"GET", "/config/../config/7", 301, "", "/config/7"},
      {"POST", "//create/7", 301, "", "/create/7"},
      {"DELETE", "/delete//7", 301, "", "/delete/7"},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target;
    auto r = Raw(RawRequest(c.method, c.target), c.method == "HEAD");
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status == 404) ExpectPlainTextError(r, 404, kNotFound, what);
    if (c.status == 405) {
      EXPECT_EQ(r.Header("allow"), c.allow) << what;
      // A HEAD answer has no body whose text could be compared.
      if (c.method != "HEAD") ExpectPlainTextError(r, 405, kNotAllowed, what);
    }
    if (c.status == 301) {
      EXPECT_EQ(r.Header("location"), c.location) << what;
    }
    EXPECT_TRUE(NewRecords().empty()) << what;
  }
  EXPECT_TRUE(NewCalls().empty());
  // No client was ever created here, so the table must still be empty.
  EXPECT_EQ(Rows(), "");
}

TEST_F(ApiTest, HeadGivesTheHeadersOfGetWithoutBody) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  const std::string get_raw = testutil::Exchange(conf_.port, RawRequest("GET", "/config/7", Bearer()));
  const std::string head_raw = testutil::Exchange(conf_.port, RawRequest("HEAD", "/config/7", Bearer()));
  const Response get = testutil::ParseResponse(get_raw);
  const Response head = testutil::ParseResponse(head_raw);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "") << "HEAD sent body bytes";
  // Date can differ between the two answers, so it is removed before the header sets are compared.
  auto without_date = [](std::multimap<std::string, std::string> h) {
    h.erase("date");
    return h;
  };
  EXPECT_EQ(without_date(head.headers), without_date(get.headers));
  EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("content-disposition"), kAttachment);
  // The handler ran in full for HEAD too.
  auto records = NewRecords();
  // The count is two because Create's records were already drained, leaving one for GET and one
  // for HEAD.
  EXPECT_EQ(std::count(records.begin(), records.end(), "level=DEBUG msg=\"Func : GetConfigHandler\""), 2);
}

TEST_F(ApiTest, CreateAnswersTheDocumentThatConfigGivesAgain) {
  auto created = Call("POST", "/create/7");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.Header("content-disposition"), kAttachment);
  EXPECT_EQ(created.Header("content-type"), kPlainText);
  EXPECT_EQ(created.Header("content-length"), std::to_string(created.body.size()));
  EXPECT_EQ(created.headers.count("x-content-type-options"), 0u);
  // A 32-byte key encodes to 43 base64 characters plus "=", and its last character can only be one
  // of those listed. The first client gets address fd00::2, and the server's public key comes from
  // the test config.
  const std::regex document(
      "\\[Interface\\]\nPrivateKey = ([A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=)\nAddress = fd00::2/128\n\n"
      "\\[Peer\\]\nPublicKey = " +
      conf_.server_key + "\nEndpoint = \\[fd00::1\\]:51820\nAllowedIPs = ::/0");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.body, m, document)) << created.body;
  const std::string private_key = m[1];

  const std::string public_key = PublicKey(7);
  // Creation runs exactly two tools, in this order: adding the peer, then saving.
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"wg set wg0 peer " + public_key + " allowed-ips fd00::2/128",
                                                  "wg-quick save wg0"}));
  // The private key is stored as a 72-byte blob. The instr query below checks that the key's plain
  // text does not occur inside it.
  EXPECT_EQ(Db("SELECT vpn_id, length(private_key), typeof(private_key), address, is_enabled "
               "FROM client"),
            "7|72|blob|fd00::2/128|1\n");
  EXPECT_EQ(Db("SELECT count(*) FROM client WHERE instr(private_key, '" + private_key + "') > 0"), "0\n");

  // Fetching gives back the very same document and runs no tool.
  auto fetched = Call("GET", "/config/7");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, created.body);
  EXPECT_EQ(fetched.Header("content-disposition"), kAttachment);
  EXPECT_EQ(fetched.Header("content-type"), kPlainText);
  EXPECT_EQ(fetched.Header("content-length"), std::to_string(created.body.size()));
  EXPECT_TRUE(NewCalls().empty()) << "fetching ran a tool";

  // The next client gets the next address and a different private key.
  auto second = Call("POST", "/create/8");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("\nAddress = fd00::3/128\n"), std::string::npos) << second.body;
  EXPECT_EQ(second.body.find(private_key), std::string::npos);

  EXPECT_EQ(svc_->Output().find(private_key), std::string::npos) << "a plain private key was logged";
}

// The number is read as a signed 64-bit integer. A plus sign and leading zeros are allowed, so
// "+7", "007" and "7" name one client, and creating 7 again fails. Both ends of the range are
// accepted, and the numeric sort shows the ids are stored as integers.
TEST_F(ApiTest, ClientNumberAcceptsSignAndLeadingZeros) {
  auto plus = Call("POST", "/create/+7");
  ASSERT_EQ(plus.status, 200);
  EXPECT_EQ(Call("GET", "/config/007").body, plus.body);
  EXPECT_EQ(Call("GET", "/config/7").body, plus.body);
  EXPECT_EQ(Call("POST", "/create/7").status, 500);
  EXPECT_EQ(Call("POST", "/create/-3").status, 200);
  EXPECT_EQ(Call("GET", "/config/-03").status, 200);
  EXPECT_EQ(Call("POST", "/create/0").status, 200);
  EXPECT_EQ(Call("POST", "/create/9223372036854775807").status, 200);
  EXPECT_EQ(Call("POST", "/create/-9223372036854775808").status, 200);
  EXPECT_EQ(Db("SELECT vpn_id FROM client ORDER BY vpn_id"), "-9223372036854775808\n-3\n0\n7\n9223372036854775807\n");
}

// Each unparsable number gives 500 with exactly two records: the handler's entry, then an ERROR
// naming the segment after percent-decoding (so "7%20" becomes "7 "). No tool runs and no row
// changes. 9223372036854775808 is one past the largest value. "7%2F8" reaches the handler as one
// segment instead of getting 404.
TEST_F(ApiTest, UnparsableClientNumberFailsBeforeAnyWork) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  struct Case {
    std::string segment;
    std::string named;  // the text the log names
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"7.5", "7.5"},
      {"7%20", "7 "},
      {"%207", " 7"},
      {"99999999999999999999", "99999999999999999999"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"0x10", "0x10"},
      {"1_000", "1_000"},
      {"+-7", "+-7"},
      {"7%2F8", "7/8"},
  };
  const std::string rows_before = Rows();
  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      const std::string what = route.method + " " + route.path + c.segment;
      auto r = Call(route.method, route.path + c.segment);
      ExpectPlainTextError(r, 500, kInternal, what);
      const auto records = NewRecords();
      ASSERT_EQ(records.size(), 2u) << what;
      EXPECT_EQ(records[0], route.entry) << what;
      const std::string error_head = "level=ERROR msg=\"internal server error\" err=\"";
      EXPECT_EQ(records[1].rfind(error_head, 0), 0u) << records[1];
      // The log escapes the quotes inside err, so the segment appears as \"…\".
      EXPECT_NE(records[1].find("\\\"" + c.named + "\\\""), std::string::npos) << records[1];
      EXPECT_TRUE(NewCalls().empty()) << what;
    }
  }
  EXPECT_EQ(Rows(), rows_before);
}

// Disable and enable run the peer step even when the flag already has that value. Disable and
// delete remove the peer, and enable adds it back. Once the row is deleted, every call fails with
// "User not found" and runs no tool.
TEST_F(ApiTest, DisableEnableDeleteRunThePeerStepEveryTime) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  const std::string key = PublicKey(7);
  const std::vector<std::string> add = {"wg set wg0 peer " + key + " allowed-ips fd00::2/128", "wg-quick save wg0"};
  const std::vector<std::string> remove = {"wg set wg0 peer " + key + " allowed-ips fd00::2/128 remove",
                                           "wg-quick save wg0"};
  struct Step {
    std::string method, target;
    int status;
    std::vector<std::string> calls;
    std::string enabled;  // is_enabled afterwards; "" when no row
  };
  const Step steps[] = {
      {"PATCH", "/disable/7", 200, remove, "0\n"}, {"PATCH", "/disable/7", 200, remove, "0\n"},
      {"GET", "/config/7", 200, {}, "0\n"},        {"PATCH", "/enable/7", 200, add, "1\n"},
      {"PATCH", "/enable/7", 200, add, "1\n"},     {"DELETE", "/delete/7", 200, remove, ""},
      {"DELETE", "/delete/7", 500, {}, ""},        {"GET", "/config/7", 500, {}, ""},
      {"PATCH", "/enable/7", 500, {}, ""},         {"PATCH", "/disable/7", 500, {}, ""},
  };
  for (const Step& s : steps) {
    const std::string what = s.method + " " + s.target;
    auto r = Call(s.method, s.target);
    EXPECT_EQ(r.status, s.status) << what << ": " << r.body;
    // A successful change answers with an empty body, length 0, and no content type.
    if (s.status == 200 && s.method != "GET") {
      EXPECT_EQ(r.body, "") << what;
      EXPECT_EQ(r.Header("content-length"), "0") << what;
      EXPECT_EQ(r.headers.count("content-type"), 0u) << what;
      EXPECT_EQ(r.headers.count("content-disposition"), 0u) << what;
    }
    if (s.status == 500) {
      ExpectPlainTextError(r, 500, kInternal, what);
      const auto records = NewRecords();
      EXPECT_NE(std::find(records.begin(), records.end(), "level=INFO msg=\"User not found\" vpn_id=7"), records.end())
          << what;
    }
    EXPECT_EQ(NewCalls(), s.calls) << what;
    EXPECT_EQ(Enabled(7), s.enabled) << what;
  }
}

TEST_F(ApiTest, DisabledClientStillGetsItsDocument) {
  // A negative number is a valid client.
  auto created = Call("POST", "/create/-1");
  ASSERT_EQ(created.status, 200);
  ASSERT_EQ(Call("PATCH", "/disable/-1").status, 200);
  auto fetched = Call("GET", "/config/-1");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, created.body);
}

TEST_F(ApiTest, FailingToolLeavesWhatWasStored) {
  struct Case {
    std::string failing_tool;
    std::string message;  // inside the ERROR record's err
  };
  const Case cases[] = {
      {"wg", "failed to set wireguard peer : wg set failed: exit status 1 - wg: simulated failure"},
      {"wg-quick", "failed to set wireguard peer : wg-quick save failed : exit status 1 - wg-quick: simulated failure"},
  };
  // Incremented before use, so the cases create clients 11 and 12.
  int vpn_id = 10;
  for (const Case& c : cases) {
    const std::string what = "failing " + c.failing_tool;
    const std::string id = std::to_string(++vpn_id);
    // The fake tool exits with status 1 and prints this text, which the service puts into the
    // error record.
    tools_.SetStatus(c.failing_tool, 1, c.failing_tool + ": simulated failure\n");
    auto r = Call("POST", "/create/" + id);
    ExpectPlainTextError(r, 500, kInternal, what);
    auto records = NewRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "level=ERROR msg=\"internal server error\" err=\"" + c.message + "\"") << what;
    // When wg fails, the save does not run. When the save fails, it ran after one successful set.
    EXPECT_EQ(NewCalls().size(), c.failing_tool == "wg" ? 1u : 2u) << "the save ran after wg failed";
    // The row is inserted before the tools run, and it stays enabled after they fail.
    EXPECT_EQ(Enabled(vpn_id), "1\n") << what;
    tools_.SetStatus(c.failing_tool, 0);

    // The row is there: a second creation fails at the insert and runs no tool.
    r = Call("POST", "/create/" + id);
    ExpectPlainTextError(r, 500, kInternal, what);
    records = NewRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().rfind("level=ERROR msg=\"internal server error\" err=\"failed to insert into db : ", 0),
              0u)
        << records.back();
    EXPECT_TRUE(NewCalls().empty()) << what;
    EXPECT_EQ(Call("GET", "/config/" + id).status, 200) << what;
  }
  EXPECT_EQ(Db("SELECT count(*) FROM client"), "2\n");
}

// When the peer step fails, the stored flag stays as it was and the row stays, even for delete.
// Client 8 is disabled first so that enabling it has a flag to change.
TEST_F(ApiTest, FailingPeerStepKeepsTheStoredRowAndFlag) {
  ASSERT_NO_FATAL_FAILURE(Create(7));
  ASSERT_NO_FATAL_FAILURE(Create(8));
  ASSERT_EQ(Call("PATCH", "/disable/8").status, 200);
  // Drains the tool runs made by that disable.
  NewCalls();
  struct Case {
    std::string failing_tool;
    std::string method, target;
    int vpn_id;
    std::size_t calls;    // tool runs made
    std::string enabled;  // is_enabled afterwards, unchanged
  };
  const Case cases[] = {
      {"wg", "DELETE", "/delete/7", 7, 1, "1\n"}, {"wg-quick", "DELETE", "/delete/7", 7, 2, "1\n"},
      {"wg", "PATCH", "/disable/7", 7, 1, "1\n"}, {"wg-quick", "PATCH", "/disable/7", 7, 2, "1\n"},
      {"wg", "PATCH", "/enable/8", 8, 1, "0\n"},  {"wg-quick", "PATCH", "/enable/8", 8, 2, "0\n"},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target + " with " + c.failing_tool + " failing";
    tools_.SetStatus(c.failing_tool, 1, c.failing_tool + ": simulated failure\n");
    auto r = Call(c.method, c.target);
    // The tool is reset before the checks, so a failed check cannot leave it failing for the next
    // case.
    tools_.SetStatus(c.failing_tool, 0);
    ExpectPlainTextError(r, 500, kInternal, what);
    EXPECT_EQ(NewCalls().size(), c.calls) << what;
    EXPECT_EQ(Enabled(c.vpn_id), c.enabled) << what;
    const auto records = NewRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("failed to set wireguard peer : "), std::string::npos) << records.back();
  }
  EXPECT_EQ(Db("SELECT count(*) FROM client"), "2\n");
}

TEST_F(ApiTest, ConcurrentCreationsGetDistinctAddressesAndWholeLogLines) {
  constexpr int kClients = 30;
  std::vector<Response> answers(kClients);
  {
    // The latch releases all threads together so the creations overlap. The jthreads join when the
    // block ends, before answers is read.
    std::latch start(kClients);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = Call("POST", "/create/" + std::to_string(100 + i));
      });
    }
  }
  std::set<std::string> addresses;
  const std::regex address_line("\nAddress = (fd00::[0-9a-f]+/128)\n");
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].status, 200) << i << ": " << answers[i].body;
    std::smatch m;
    if (std::regex_search(answers[i].body, m, address_line)) addresses.insert(m[1]);
  }
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kClients));
  // The distinct count equals the row count, so no two rows share an address.
  EXPECT_EQ(Db("SELECT count(DISTINCT address) || ' ' || count(*) FROM client"), "30 30\n");
  std::string stored;
  for (const auto& a : addresses) stored += a + "\n";
  EXPECT_EQ(Db("SELECT address FROM client ORDER BY address"), stored);

  const auto records = NewRecords();
  EXPECT_EQ(std::count(records.begin(), records.end(), "level=INFO msg=\"Call CreateHandler\""), kClients);
  // One set per client; saves shared, each after at least one set, the last run a save.
  const auto calls = NewCalls();
  int sets = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "wg-quick save wg0") {
      // Saves can serve several creations, but each one must follow at least one set and never
      // directly follow another save.
      EXPECT_TRUE(i > 0 && calls[i - 1] != calls[i]) << "a save followed a save at run " << i;
      continue;
    }
    ++sets;
    EXPECT_TRUE(
        std::regex_match(calls[i], std::regex("wg set wg0 peer [A-Za-z0-9+/]{43}= allowed-ips fd00::[0-9a-f]+/128")))
        << calls[i];
  }
  EXPECT_EQ(sets, kClients);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "wg-quick save wg0");
}

// With port 0 the start record shows ":0", so the real port is read from the process instead.
TEST(ApiPortZeroTest, ServesOnASystemChosenPort) {
  testutil::TempDir dir;
  testutil::FakeWg tools(dir / "fakes");
  ConfigFiles c;
  c.token = kToken;
  c.port = 0;
  c.log_level = "info";
  testutil::WriteConfig(dir.path(), c);
  testutil::RunOptions o;
  o.cwd = dir.path();
  o.env["PATH"] = tools.PathEnv();
  testutil::Service svc(o);
  ASSERT_TRUE(svc.WaitForOutput("msg=\"API Listening\" address=:0\n")) << svc.Output();
  const int port = testutil::ListeningPort(svc.pid());
  ASSERT_NE(port, 0);
  auto created = testutil::Request(port, "POST", "/create/1", kToken);
  EXPECT_EQ(created.status, 200);
  auto fetched = testutil::Request(port, "GET", "/config/1", kToken);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, created.body);
  // Without a token the same service refuses with 401.
  EXPECT_EQ(testutil::Request(port, "GET", "/config/1").status, 401);
}

}  // namespace
