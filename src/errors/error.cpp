/*
 * Implements error chains and formatting. Root follows the inner links to the last error in the
 * chain. FormatError expands a format's verbs from a list of typed arguments into a new error, and
 * makes the last %w argument that error's inner one.
 */
#include "errors/error.h"

#include "text/quote.h"

namespace errors {

const Error& Error::root() const {
  const Error* e = this;
  while (e->inner_) e = e->inner_.get();
  return *e;
}

Error FormatError(std::string_view format, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  const Error* wrapped = nullptr;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that ends the format has no verb after it and is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left is written out in place: "%d" with no arguments gives
    // "%!d(MISSING)".
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // Any verb takes any argument type, so only 'q' and 'w' change what is written.
    if (const auto* s = std::get_if<std::string_view>(&arg)) {
      out += verb == 'q' ? text::Quote(*s) : std::string(*s);
    } else if (const auto* n = std::get_if<std::int64_t>(&arg)) {
      out += std::to_string(*n);
    } else if (const auto* e = std::get_if<const Error*>(&arg)) {
      out += (*e)->message();
      // With several %w verbs, the last one becomes the inner error.
      if (verb == 'w') wrapped = *e;
    }
  }
  if (wrapped != nullptr) return Error(std::move(out), *wrapped);
  return Error(std::move(out));
}

}  // namespace errors
