/*
 * Tests of ResponseWriter and of the head that AppendResponseHead builds from it. The first Write
 * fixes status 200 and sniffs a Content-Type unless the handler set one, and Error gives the
 * plain-text error form. A status without a body refuses writes, and the Connection field follows
 * the version and close flag.
 */
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <regex>

#include "http/reply.h"
#include "http/response_head.h"
#include "testutil/log_capture.h"

namespace http {
namespace {

TEST(ResponseWriterTest, FirstWriteSendsOkAndTheSniffedContentType) {
  ResponseWriter w;
  w.Header().Set("Content-Disposition", "attachment; filename=\"wg0.conf\"");
  ASSERT_TRUE(w.Write("[Interface]\nPrivateKey = x\n"));
  ASSERT_TRUE(w.Write("[Peer]\n"));
  w.Finish();
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("Content-Disposition"), "attachment; filename=\"wg0.conf\"");
  EXPECT_EQ(w.Body(), "[Interface]\nPrivateKey = x\n[Peer]\n");
}

TEST(ResponseWriterTest, SniffingLeavesAContentTypeTheHandlerSetOrEmptied) {
  ResponseWriter set;
  set.Header().Set("Content-Type", "application/json");
  ASSERT_TRUE(set.Write("<html>"));
  set.Finish();
  // A Content-Type set by the handler is sent once and unchanged, even when the content looks like
  // HTML.
  EXPECT_EQ(set.SentHeader().Values("Content-Type"), (std::vector<std::string_view>{"application/json"}));

  ResponseWriter emptied;
  emptied.Header().Set("Content-Type", "");
  ASSERT_TRUE(emptied.Write("<html>"));
  emptied.Finish();
  // An empty value counts as set: it is sent as it is and no sniffed type is added.
  EXPECT_EQ(emptied.SentHeader().Values("Content-Type"), (std::vector<std::string_view>{""}));

  ResponseWriter html;
  ASSERT_TRUE(html.Write("<html><body>"));
  html.Finish();
  EXPECT_EQ(html.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(ResponseWriterTest, HandlerThatWritesNothingGivesEmptyOkWithoutContentType) {
  ResponseWriter w;
  w.Finish();
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_FALSE(w.SentHeader().Has("Content-Type"));
  std::string head;
  // Arguments 11 and false mean HTTP/1.1 with the connection kept; an answer with no body still
  // states Content-Length 0.
  AppendResponseHead(head, w, 11, false);
  EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
}

TEST(ResponseWriterTest, SuperfluousWriteHeaderIsLoggedAndIgnored) {
  testutil::LogCapture log;
  ResponseWriter w;
  ASSERT_TRUE(w.Write("document"));
  // What a handler does when a late step fails: the plain-text error form.
  Error(w, "internal server error", 500);
  // Error after the first Write cannot change the status or fields already sent: only its message
  // text is appended, and one INFO line reports the extra WriteHeader.
  w.Finish();
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Body(), "documentinternal server error\n");
  // Header changes after the status went out do not reach the answer.
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_FALSE(w.SentHeader().Has("X-Content-Type-Options"));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=INFO msg=\"http: superfluous WriteHeader call\"\n"), std::string::npos) << lines[0];
}

TEST(ResponseWriterTest, StatusWithoutBodyRefusesWrites) {
  ResponseWriter w;
  w.Header().Set("Content-Length", "10");
  // 204 carries no body, so Write returns false and the handler's Content-Length of 10 is left out
  // of the head.
  w.WriteHeader(204);
  EXPECT_FALSE(w.Write("x"));
  w.Finish();
  EXPECT_EQ(w.Body(), "");
  std::string head;
  AppendResponseHead(head, w, 11, false);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST(ErrorReplyTest, PlainTextErrorForm) {
  ResponseWriter w;
  w.Header().Set("Content-Length", "999");
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Disposition", "attachment");
  Error(w, "Unauthorized", 401);
  w.Finish();
  EXPECT_EQ(w.StatusCode(), 401);
  // Error drops the handler's Content-Length, replaces the Content-Type, adds nosniff and appends
  // a newline: "Unauthorized" plus "\n" gives 13 bytes.
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), (std::vector<std::string_view>{"text/plain; charset=utf-8"}));
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.SentHeader().Get("Content-Disposition"), "attachment");  // left alone
  EXPECT_EQ(w.Body(), "Unauthorized\n");
  EXPECT_EQ(w.Body().size(), 13u);
}

TEST(ResponseHeadTest, StatusLineFieldsLengthAndDate) {
  ResponseWriter w;
  w.Header().Set("X-Injected", "a\r\nSet-Cookie: b");
  w.Header().Set("Content-Length", "12345");  // the server counts for itself
  w.Header().Set("Connection", "keep-alive");
  ASSERT_TRUE(w.Write("hello"));
  w.Finish();

  std::string head;
  // The close flag wins over the handler's keep-alive. CR LF inside a value comes out as two
  // spaces, so no separate Set-Cookie line appears, and Content-Length is counted from "hello" as
  // 5.
  AppendResponseHead(head, w, 11, true);
  std::regex want(
      "HTTP/1\\.1 200 OK\r\n"
      "X-Injected: a  Set-Cookie: b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 5\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n"
      "Connection: close\r\n"
      "\r\n");
  EXPECT_TRUE(std::regex_match(head, want)) << head;
}

TEST(ResponseHeadTest, ConnectionFieldByVersion) {
  ResponseWriter w;
  w.Finish();
  auto head = [&](int version, bool close) {
    std::string out;
    AppendResponseHead(out, w, version, close);
    return out;
  };
  // HTTP/1.1 keeps the connection by default and names only close; HTTP/1.0 closes by default and
  // names only keep-alive, so two of the four cases send no Connection field.
  EXPECT_EQ(head(11, false).find("Connection"), std::string::npos);
  EXPECT_NE(head(11, true).find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(head(10, false).find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(head(10, true).find("Connection"), std::string::npos);
}

TEST(ResponseHeadTest, HandlerDateIsKept) {
  ResponseWriter w;
  w.Header().Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  w.Finish();
  std::string head;
  AppendResponseHead(head, w, 11, false);
  EXPECT_NE(head.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
  // The first and last "Date:" at the same offset show that no generated Date joins the handler's.
  EXPECT_EQ(head.find("Date:"), head.rfind("Date:"));
}

TEST(HasTokenTest, CommaSeparatedAnyCase) {
  EXPECT_TRUE(HasToken("close", "close"));
  // Tokens are compared as whole comma-separated items, without case and with spaces and tabs
  // trimmed, so "closed" does not match "close".
  EXPECT_TRUE(HasToken("Keep-Alive, Close", "close"));
  EXPECT_TRUE(HasToken(" upgrade ,\tclose ", "close"));
  EXPECT_FALSE(HasToken("closed", "close"));
  EXPECT_FALSE(HasToken("", "close"));
}

}  // namespace
}  // namespace http
