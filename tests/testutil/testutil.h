// Helpers shared by the tests: temporary directories and small file I/O.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace testutil
