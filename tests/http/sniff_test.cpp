/*
 * Checks DetectContentType against a table of inputs and the content types expected for them, and
 * checks that bytes past kSniffLen are ignored. Rows written with the s suffix become std::string
 * with embedded zero bytes kept, which a plain literal would cut off at the first zero.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

// data is a std::string so that zero bytes inside a row survive; want only views a literal.
struct SniffCase {
  std::string data;
  std::string_view want;
};

TEST(DetectContentTypeTest, Table) {
  // The HTML rows show that leading whitespace is skipped, tag names match in any case, and a tag
  // name counts only when a further byte ends it, so "<html" and "<htmlx>" both fall back to plain
  // text.
  const SniffCase cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"[Interface]\nPrivateKey = abc=\nAddress = fd00::2/128\n", "text/plain; charset=utf-8"},
      {"plain text with \xc3\xa9 and tabs\t\r\n\x0c and escape \x1b", "text/plain; charset=utf-8"},
      {"binary\x00"
       "data"s,
       "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no byte after the tag name
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<p>paragraph", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"wOFF", "font/woff"},
      {"\xef\xbb\xbf"
       "text",
       "text/plain; charset=utf-8"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
  };
  for (const SniffCase& c : cases) {
    // PrintToString shows the input with its bytes escaped, so a failing binary row stays
    // readable.
    EXPECT_EQ(DetectContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(DetectContentTypeTest, LooksOnlyAtTheFirst512Bytes) {
  // The zero byte in the first call sits at index kSniffLen, just outside the sniffed prefix, so
  // the text verdict holds. One 'a' fewer puts it at kSniffLen - 1, inside the prefix, and the
  // verdict becomes binary.
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + '\x00'), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(text.substr(1) + '\x00'), "application/octet-stream");
}

}  // namespace
}  // namespace http
