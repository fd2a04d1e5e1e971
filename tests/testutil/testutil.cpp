/*
 * Implements the shared test helpers: a scratch directory created with mkdtemp and removed with
 * all its contents on destruction, whole-file writes and reads, and splitting text at line feeds.
 */
#include "testutil/testutil.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrum-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer; on failure
  // it throws, and no TempDir is left with an empty path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, std::string_view content, bool executable) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // The mode is set after close, once the file exists; 0755 lets scripts written this way run.
  if (executable) ::chmod(p.c_str(), 0755);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  // For "a\nb\n" this yields "a" and then "b", and the loop ends on the empty rest, so a trailing
  // line feed adds no empty line and empty input gives no lines.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace testutil
