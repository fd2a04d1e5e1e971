// Test seams of the kestrum-test-seams binary: the service's time limits,
// shortened from the environment so that black-box tests need not wait them
// out. The kestrum binary itself has none of this.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "cmd/wg/wireguard.h"
#include "http/server.h"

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

void ApplyServerSeams(http::ServerOptions& options, std::chrono::milliseconds& grace) {
  Millis("KESTRUM_TEST_HEAD_TIMEOUT_MS", &options.head_timeout);
  Millis("KESTRUM_TEST_IDLE_TIMEOUT_MS", &options.idle_timeout);
  Millis("KESTRUM_TEST_STALL_TIMEOUT_MS", &options.stall_timeout);
  Millis("KESTRUM_TEST_STOP_GRACE_MS", &grace);
  if (const char* v = std::getenv("KESTRUM_TEST_MAX_CONNECTIONS"))
    options.max_connections = std::strtoull(v, nullptr, 10);
}
