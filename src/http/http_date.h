// The date format of HTTP header fields (IMF-fixdate, always GMT):
// "Sun, 06 Nov 1994 08:49:37 GMT". Safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace http {

// Appends the IMF-fixdate of when, to the second.
void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point when);

// Appends the IMF-fixdate of now; formats at most once a second per thread.
void AppendHttpDateNow(std::string& out);

}  // namespace http
