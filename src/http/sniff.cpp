/*
 * Judges a body's media type by checks in a fixed order, where the first match wins. HTML openings
 * and an XML declaration are tried on the body after leading white space. Then come byte
 * signatures on the untrimmed body, an MP4 box test, and a second signature list. Last, a scan for
 * binary control bytes chooses octet-stream over plain text. Every check sees the same window of
 * at most kSniffLen bytes, and all tables are constant.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace http {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Vertical tab is not white space here, and IsBinaryByte counts it as binary.
bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A byte that never occurs in text: the control bytes other than tab, line
// feed, form feed, carriage return and escape.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML opening that counts when followed by a space or ">", matched after
// leading white space with ASCII letters compared case-insensitively.
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

// ASCII letters in data are folded to upper case with & 0xDF, but only where the opening has a
// letter, so "<" and "!" must match exactly. The byte after the opening must exist and be a space
// or ">". So "<a href" matches "<A", while "<abbr>" does not, because "b" follows.
bool MatchesHtml(std::string_view data, std::string_view opening) {
  if (data.size() < opening.size() + 1) return false;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(opening[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  char next = data[opening.size()];
  return next == ' ' || next == '>';
}

// A pattern compared byte by byte under a mask: (data & mask) == pattern.
struct MaskedSignature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must be equal
  std::string_view type;
};

using namespace std::string_view_literals;

// Tried in order on the untrimmed window; the first match wins.
constexpr MaskedSignature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// Checked after the MP4 box test: these patterns follow it in the standard.
constexpr MaskedSignature kLateSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    {"OTTO"sv, {}, "font/otf"sv},
    {"ttcf"sv, {}, "font/collection"sv},
    {"wOFF"sv, {}, "font/woff"sv},
    {"wOF2"sv, {}, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
};

// Data shorter than the pattern never matches. A non-empty mask must be at least as long as the
// pattern. A zero mask byte paired with a zero pattern byte admits any data byte.
bool Matches(std::string_view data, const MaskedSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (!sig.mask.empty()) got &= static_cast<unsigned char>(sig.mask[i]);
    if (got != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

std::uint32_t BigEndian32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

// An ISO media file whose "ftyp" box names an "mp4" brand.
bool IsMp4(std::string_view data) {
  // box_size is the first four bytes read big-endian. The whole box must lie inside the window, so
  // a box over kSniffLen bytes never matches. For box_size 24, the three bytes at 8, 16 and 20 are
  // tested, and 12 is skipped; box_size 0, 4 or 8 tests none.
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= box_size; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Empty data matches no rule and contains no binary byte, so it yields text/plain.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);

  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  std::string_view trimmed = data.substr(first_non_ws);
  for (std::string_view opening : kHtmlOpenings) {
    if (MatchesHtml(trimmed, opening)) return "text/html; charset=utf-8";
  }
  // Compared exactly and case-sensitively, with no condition on the byte that follows.
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Leading white space makes these tests fail, since they read the untrimmed window.
  for (const MaskedSignature& sig : kSignatures) {
    if (Matches(data, sig)) return sig.type;
  }
  if (IsMp4(data)) return "video/mp4";
  for (const MaskedSignature& sig : kLateSignatures) {
    if (Matches(data, sig)) return sig.type;
  }

  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace http
