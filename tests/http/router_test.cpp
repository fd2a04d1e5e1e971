/*
 * Tests of Router. A table of five routes, each answering with its pattern and vpn_id, is checked
 * for 200, 404, 405 with Allow, 400, and 301 redirects of unclean paths. Random targets check that
 * a redirect never leads to another redirect. Standalone tests cover precedence between literal,
 * wildcard and method-less patterns, and the refusal of malformed, duplicate and conflicting
 * patterns.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <random>

#include "http/reply.h"
#include "testutil/log_capture.h"

namespace http {
namespace {

// The route table of the service, each handler answering with its name and
// the vpn_id it was given.
class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each handler captures its own pattern text by value, so the body names the route that
    // answered.
    for (std::string_view pattern : {"POST /create/{vpn_id}", "DELETE /delete/{vpn_id}", "PATCH /enable/{vpn_id}",
                                     "PATCH /disable/{vpn_id}", "GET /config/{vpn_id}"}) {
      std::string name(pattern);
      ASSERT_TRUE(router_.Handle(pattern, [name](ResponseWriter& w, const Request& r) {
        // PathValue gives the decoded segment: for the target /config/a%2Fb it yields "a/b".
        std::string body = name + " id=" + std::string(r.PathValue("vpn_id"));
        (void)w.Write(body);
      }));
    }
  }

  struct Answer {
    int status;
    std::string body;
    HeaderMap header;
  };

  // Routing is tested apart from any connection; a false Reset marks a target the router would
  // never be given.
  Answer Serve(std::string_view method, std::string_view target) {
    Request r;
    EXPECT_TRUE(r.Reset(method, target)) << target;
    ResponseWriter w;
    router_.ServeHTTP(w, r);
    w.Finish();
    // The answer copies the sent header, so it stays valid after w is gone.
    return {w.StatusCode(), std::string(w.Body()), w.SentHeader()};
  }

  Router router_;
};

TEST_F(RouterTest, Table) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
    std::string_view allow = "";
    std::string_view location = "";
  };
  // Rows that leave out allow and location expect those fields to be absent, since Get of a
  // missing name gives an empty value.
  const Case cases[] = {
      {"POST", "/create/7", 200, "POST /create/{vpn_id} id=7"},
      {"POST", "/create/-3", 200, "POST /create/{vpn_id} id=-3"},
      {"GET", "/config/7?x=1", 200, "GET /config/{vpn_id} id=7"},
      {"HEAD", "/config/7", 200, "GET /config/{vpn_id} id=7"},
      {"DELETE", "/delete/7", 200, "DELETE /delete/{vpn_id} id=7"},
      {"PATCH", "/disable/7", 200, "PATCH /disable/{vpn_id} id=7"},
      // Wildcards: one whole segment, decoded after splitting.
      {"GET", "/config/a%2Fb", 200, "GET /config/{vpn_id} id=a/b"},
      {"GET", "/config/%37", 200, "GET /config/{vpn_id} id=7"},
      {"GET", "/config/7%20", 200, "GET /config/{vpn_id} id=7 "},
      {"GET", "/%63onfig/7", 200, "GET /config/{vpn_id} id=7"},  // literals compare decoded
      // Absolute form: the host plays no part.
      {"GET", "http://other.example/config/9?q", 200, "GET /config/{vpn_id} id=9"},
      // Nothing matches the path.
      {"POST", "/create/", 404, "404 page not found\n"},
      {"POST", "/create", 404, "404 page not found\n"},
      {"GET", "/config/7/", 404, "404 page not found\n"},
      {"GET", "/config/7/x", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/nothing/here", 404, "404 page not found\n"},
      // The path matches under other methods.
      {"GET", "/create/7", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/config/7", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"get", "/config/7", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/enable/7", 405, "Method Not Allowed\n", "PATCH"},
      // Unclean paths are redirected before anything else, query kept.
      {"GET", "//config/7", 301, "<a href=\"/config/7\">Moved Permanently</a>.\n\n", "", "/config/7"},
      {"POST", "/create/./7?a=b", 301, "", "", "/create/7?a=b"},
      {"GET", "/config/x/../7", 301, "<a href=\"/config/7\">Moved Permanently</a>.\n\n", "", "/config/7"},
      {"PUT", "/nothing//here", 301, "", "", "/nothing/here"},
      {"GET", "/config/7//", 301, "<a href=\"/config/7/\">Moved Permanently</a>.\n\n", "", "/config/7/"},
      {"GET", "/x/../<b>", 301, "<a href=\"/&lt;b&gt;\">Moved Permanently</a>.\n\n", "", "/<b>"},
      // Targets that are no path.
      {"OPTIONS", "*", 400, "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Answer a = Serve(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Allow"), c.allow);
    EXPECT_EQ(a.header.Get("Location"), c.location);
    // Every error answer uses the plain-text form with nosniff; redirects are left out because
    // their Content-Type depends on the method.
    if (c.status == 404 || c.status == 405 || c.status == 400) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, RedirectOfGetAndHeadIsHtml) {
  for (std::string_view method : {"GET", "HEAD"}) {
    // For GET and HEAD the redirect has an HTML body linking to the new location; the query, %41
    // included, is copied without decoding.
    Answer a = Serve(method, "//config/7?x=%41");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header.Get("Location"), "/config/7?x=%41");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, "<a href=\"/config/7?x=%41\">Moved Permanently</a>.\n\n");
  }
  // A POST redirect sets no Content-Type, and the table shows its body is empty.
  Answer post = Serve("POST", "//create/7");
  EXPECT_FALSE(post.header.Has("Content-Type"));
}

TEST_F(RouterTest, RandomTargetsGetAKnownAnswerAndRedirectsNeverLoop) {
  // The fixed seed 11 makes the 3000 targets the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  const std::string_view pieces[] = {"/", "config", "create", "7", "%2F", "%41", "..", ".", "?", "a=b", "//", "%"};
  const std::string_view methods[] = {"GET", "HEAD", "POST", "get"};
  for (int i = 0; i < 3000; ++i) {
    std::string target = "/";
    // rng() % 6 gives 0 to 5 and the loop runs n+1 times, so one to six pieces follow the leading
    // slash.
    for (int n = rng() % 6; n >= 0; --n) target += pieces[rng() % std::size(pieces)];
    std::string_view method = methods[rng() % std::size(methods)];
    Request probe;
    // Targets that Reset refuses are skipped, because the router never sees them.
    if (!probe.Reset(method, target)) continue;  // a 400 from the server
    SCOPED_TRACE(std::string(method) + " " + target);
    Answer a = Serve(method, target);
    EXPECT_TRUE(a.status == 200 || a.status == 301 || a.status == 404 || a.status == 405) << a.status;
    if (a.status == 301) {
      // Following the Location once must not redirect again, so cleaning reaches its final form in
      // one step and redirects never chain or loop.
      Answer again = Serve(method, a.header.Get("Location"));
      EXPECT_NE(again.status, 301) << a.header.Get("Location");
    }
  }
}

TEST_F(RouterTest, RouterAnswersWriteNoLogLine) {
  testutil::LogCapture log;
  Serve("GET", "/nothing");
  Serve("GET", "/create/7");
  Serve("GET", "//config/7");
  // The router's 404, 405 and 301 answers write nothing to the log.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RouterPatternTest, LiteralBeatsWildcardAndMethodlessServesTheRest) {
  Router router;
  auto answer = [](std::string text) {
    return [text](ResponseWriter& w, const Request& r) {
      (void)w.Write(text + "|" + std::string(r.PathValue("x")) + "|" + std::string(r.PathValue("y")));
    };
  };
  ASSERT_TRUE(router.Handle("GET /a/{x}", answer("wild")));
  // Registered after GET /a/{x}, the literal still wins for /a/b: specificity, not order, decides.
  ASSERT_TRUE(router.Handle("GET /a/b", answer("literal")));
  ASSERT_TRUE(router.Handle("GET /{y}/{x}", answer("both-wild")));
  ASSERT_TRUE(router.Handle("HEAD /a/b", answer("head")));
  ASSERT_TRUE(router.Handle("/any/{x}/z", answer("any")));
  auto serve = [&](std::string_view method, std::string_view target) {
    Request r;
    EXPECT_TRUE(r.Reset(method, target));
    ResponseWriter w;
    router.ServeHTTP(w, r);
    w.Finish();
    return std::to_string(w.StatusCode()) + " " + std::string(w.Body());
  };
  EXPECT_EQ(serve("GET", "/a/b"), "200 literal||");
  EXPECT_EQ(serve("GET", "/a/z"), "200 wild|z|");
  // y binds the first segment and x the second, so /z/c gives x=c and y=z.
  EXPECT_EQ(serve("GET", "/z/c"), "200 both-wild|c|z");
  EXPECT_EQ(serve("HEAD", "/a/b"), "200 head||");
  // HEAD with no HEAD route for the path falls back to the GET route, while the explicit HEAD /a/b
  // takes /a/b.
  EXPECT_EQ(serve("HEAD", "/a/q"), "200 wild|q|");
  // A pattern without a method serves any method, even an unknown one such as BREW.
  EXPECT_EQ(serve("BREW", "/any/pot/z"), "200 any|pot|");
  EXPECT_EQ(serve("GET", "/any/pot/z"), "200 any|pot|");
  EXPECT_EQ(serve("GET", "/any/pot/y"), "404 404 page not found\n");
}

TEST(RouterPatternTest, RejectsBadAndConflictingPatterns) {
  Router router;
  auto h = [](ResponseWriter&, const Request&) {};
  ASSERT_TRUE(router.Handle("GET /a/{x}", h));
  ASSERT_TRUE(router.Handle("POST /a/{x}", h));
  const std::string_view bad[] = {
      "GET /a/{y}",  // the same requests as GET /a/{x}
      "GET /a/{x}",  // registered twice
      "GET /a",      // fine on its own: checked below
  };
  // Wildcard names do not tell patterns apart: GET /a/{y} matches exactly the requests of GET
  // /a/{x}, so it is refused like a duplicate.
  EXPECT_FALSE(router.Handle(bad[0], h));
  EXPECT_FALSE(router.Handle(bad[1], h));
  // GET /a needs one segment and GET /a/{x} needs two, so they never overlap and both are
  // accepted.
  EXPECT_TRUE(router.Handle(bad[2], h));
  ASSERT_TRUE(router.Handle("GET /p/{x}/q", h));
  // Both patterns match /p/q/q, but each also matches paths the other does not, so neither is more
  // specific and the later one is refused with a message naming both.
  auto conflict = router.Handle("GET /p/q/{y}", h);  // overlap, neither more specific
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "pattern \"GET /p/q/{y}\" conflicts with pattern \"GET /p/{x}/q\"");

  // Refused: empty or method-only text, a path without a leading slash, a host, a trailing slash,
  // unclean paths, unbalanced or partial braces, the {x...} and {$} forms, repeated or empty
  // wildcard names, a method with a non-token character, and a bad percent escape.
  for (std::string_view pattern :
       {"", "GET", "GET ", "GET a/b", "example.com/a", "GET /a/", "/", "GET //a", "GET /a/./b", "GET /a/{x",
        "GET /a/x{y}", "GET /a/{x...}", "GET /a/{$}", "GET /{x}/{x}", "GET /a/{}", "G(T /a", "GET /%zz"}) {
    EXPECT_FALSE(router.Handle(pattern, h)) << pattern;
  }
  // A null handler is refused even with a valid pattern.
  EXPECT_FALSE(router.Handle("GET /fine", nullptr));
}

}  // namespace
}  // namespace http
