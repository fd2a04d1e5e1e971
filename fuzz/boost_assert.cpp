// Boost assertions in the fuzz build (BOOST_ENABLE_ASSERT_HANDLER): each one
// fails the run, except one that Boost 1.81 has wrong.
//
// Beast's chunk-header parser asserts at least 5 bytes when it comes back to
// a last chunk whose end it had not seen yet, but a caller that gets the
// request a byte at a time may offer it "0\r\n" and then "0\r\n\r" (4 bytes).
// The code after the assertion handles that case (it asks for more), and
// Beast removed the assertion upstream (boostorg/beast pull request 2861).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(file).ends_with("boost/beast/http/impl/basic_parser.ipp") && std::strcmp(expr, "n >= 5") == 0) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
