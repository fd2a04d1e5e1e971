// Test seams of the kestrum-test-seams binary: the service's time limits,
// shortened from the environment so that black-box tests need not wait them
// out. The kestrum binary itself has none of this.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "cmd/wg/wireguard.h"

namespace {

bool Millis(const char* name, std::chrono::milliseconds* out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  *out = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  return true;
}

}  // namespace

void ApplyTestSeams() {
  std::chrono::milliseconds ms{};
  if (Millis("KESTRUM_TEST_TOOL_DEADLINE_MS", &ms)) wg::SetToolDeadline(ms);
}
