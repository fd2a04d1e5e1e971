// Helpers shared by the tests: temporary directories, small file I/O and
// splitting text into lines. TempDir objects are not shared between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, std::string_view content, bool executable = false);
std::string ReadFile(const std::filesystem::path& p);

// The lines of a text, each without its line feed; a last line without one is kept.
std::vector<std::string> Lines(std::string_view text);

}  // namespace testutil
