// Figures about this process read from Linux's /proc, as numbers for gauges
// (they plug into Registry::AddGauge). Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

namespace metrics {

errors::Result<double> ResidentMemoryBytes();
// Not counting the one opened to count them.
errors::Result<double> OpenDescriptors();
errors::Result<double> Threads();
// Seconds since the epoch, to the kernel's clock tick (the boot time it is
// counted from is whole seconds).
errors::Result<double> StartTimeSeconds();

// The parsers behind them, over the text of /proc/self/stat and /proc/stat.
struct ProcessStat {
  std::uint64_t threads = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};
errors::Result<ProcessStat> ParseProcessStat(std::string_view text);
errors::Result<std::uint64_t> ParseBootTime(std::string_view text);

}  // namespace metrics
