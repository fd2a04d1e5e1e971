// Writes the wg and wg-quick stand-ins into a folder, for tests that are not
// written in C++: `fake-wg DIR` makes DIR/bin and DIR/state and prints the
// folder to put first on PATH.
#include <cstdio>
#include <filesystem>

#include "testutil/fake_wg.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const testutil::FakeWg tools{std::filesystem::path(argv[1])};
  std::printf("%s\n", tools.bin().c_str());
  return 0;
}
