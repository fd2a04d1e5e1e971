// Strict signed decimal parsing: an optional sign and digits only, in the
// signed 64-bit range. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

namespace numparse {

// The error names the text and says "invalid syntax" or "value out of range".
errors::Result<std::int64_t> ParseInt64(std::string_view s);

}  // namespace numparse
