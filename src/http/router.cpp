/*
 * Maps method-and-path patterns to handlers and dispatches requests. Handle parses a pattern into
 * literal and {name} segments and rejects any conflict with routes already stored. Resolve splits
 * and decodes a request path, picks the most specific matching route or an error answer, and
 * records wildcard values in the Request. The Routed it returns points into routes_, and Serve
 * then runs the handler or writes the redirect or error.
 */
#include "http/router.h"

#include <algorithm>
#include <array>

#include "http/reply.h"
#include "http/status.h"
#include "http/url_path.h"

namespace http {

namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // Digits are allowed only after the first character, so "id2" passes and "2id" does not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool SegmentsOverlap(const auto& a, const auto& b) {
  // Two segment lists can match a common path only if they have equal length and equal literals
  // wherever neither side has a wildcard.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].wildcard && !b[i].wildcard && a[i].text != b[i].text) return false;
  }
  return true;
}

// Whether every path that a matches, b matches too (given that they overlap).
bool SegmentsWithin(const auto& a, const auto& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A wildcard in a facing a literal in b means a matches paths that b rejects, so a is not
    // within b.
    if (a[i].wildcard && !b[i].wildcard) return false;
  }
  return true;
}

}  // namespace

errors::Status Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto fail = [&](std::string_view why) { return errors::Fail(errors::Errorf("parsing %q: %s", pattern, why)); };
  if (!handler) return fail("no handler");

  Route route;
  route.pattern.assign(pattern);
  std::string_view path = pattern;
  // Text before the first space or tab is the method. A pattern without white space has an empty
  // method, and Resolve falls back to such a route for any method.
  if (std::size_t ws = pattern.find_first_of(" \t"); ws != std::string_view::npos) {
    route.method.assign(pattern.substr(0, ws));
    path = pattern.substr(ws);
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    if (!ValidHeaderName(route.method)) return fail("invalid method");
  }
  if (path.empty()) return fail("empty path");
  if (path.front() != '/') return fail("host patterns are not supported");
  if (!IsCleanPath(path)) return fail("path is not in clean form");
  if (path.back() == '/') return fail("trailing-slash patterns are not supported");

  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    Segment s;
    if (seg.find_first_of("{}") != std::string_view::npos) {
      // Braces anywhere in a segment make it a wildcard, and the wildcard must fill the whole
      // segment: "{id}" passes, while "x{id}" and "{id}x" fail.
      if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') {
        return fail("a wildcard must be a whole segment");
      }
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!IsIdentifier(name)) return fail("only {name} wildcards with a plain name are supported");
      for (const Segment& other : route.segments) {
        if (other.wildcard && other.text == name) return fail("duplicate wildcard name");
      }
      s.wildcard = true;
      s.text.assign(name);
    } else if (!AppendUnescaped(s.text, seg)) {
      return fail("malformed percent escape");
    }
    route.segments.push_back(std::move(s));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Capping the count keeps every pattern shorter than the fixed segment array in Resolve.
  if (route.segments.size() > kMaxSegments) return fail("too many segments");

  for (const Route& other : routes_) {
    if (other.method != route.method || !SegmentsOverlap(other.segments, route.segments)) continue;
    bool within = SegmentsWithin(route.segments, other.segments);
    bool contains = SegmentsWithin(other.segments, route.segments);
    // Overlapping patterns coexist only when one is strictly more specific. "/users/me" and
    // "/users/{id}" pass, but "/a/{x}" and "/a/{y}" (each within the other) fail, as do "/a/{x}"
    // and "/{y}/b" (neither within the other). Routes with different methods never conflict.
    if (within == contains) {
      return errors::Fail(errors::Errorf("pattern %q conflicts with pattern %q", pattern, other.pattern));
    }
  }
  route.handler = std::move(handler);
  route.options = options;
  routes_.push_back(std::move(route));
  return errors::Ok();
}

bool Router::Matches(const Route& route, Segments segs) {
  if (route.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = route.segments[i];
    // A wildcard matches any non-empty segment, so "/users/" does not match "/users/{id}".
    if (s.wildcard ? segs[i].empty() : s.text != segs[i]) return false;
  }
  return true;
}

const Router::Route* Router::Find(std::string_view method, Segments segs) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.method != method || !Matches(route, segs)) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // Handle admits only nested overlaps, so the first position where wildcards differ decides,
    // and the route with a literal there wins: "/users/me" beats "/users/{id}" for the path
    // "/users/me".
    for (std::size_t i = 0; i < segs.size(); ++i) {
      bool mine = route.segments[i].wildcard, theirs = best->segments[i].wildcard;
      if (mine != theirs) {
        if (!mine) best = &route;
        break;
      }
    }
  }
  return best;
}

std::string Router::AllowedMethods(Segments segs) const {
  std::vector<std::string_view> methods;
  for (const Route& route : routes_) {
    // Method-less routes are skipped here, and each GET route also allows HEAD, matching the
    // fallback in Resolve.
    if (route.method.empty() || !Matches(route, segs)) continue;
    methods.push_back(route.method);
    if (route.method == "GET") methods.push_back("HEAD");
  }
  // Sorting and dropping duplicates gives a stable list such as "GET, HEAD, POST".
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Router::Routed Router::Resolve(Request& r) const {
  Routed out;
  std::string_view raw = r.RawPath();
  // A path without a leading slash gets a 400 answer that also closes the connection.
  if (raw.empty() || raw.front() != '/') {
    out.answer_ = Routed::Answer::kBadTarget;
    return out;
  }
  if (!IsCleanPath(raw)) {
    out.answer_ = Routed::Answer::kRedirect;
    // An unclean path gets a permanent redirect to its cleaned form, with the query kept.
    out.text_ = CleanPath(raw);
    if (!r.Query().empty()) {
      out.text_ += '?';
      out.text_ += r.Query();
    }
    return out;
  }

  // The segments of the escaped path, each decoded on its own so that an
  // encoded slash stays inside its segment.
  std::array<std::string_view, kMaxSegments + 1> seg_store;
  std::size_t count = 0;
  std::string decoded;
  // Earlier seg views point into decoded, so a reallocation during a later append would leave them
  // dangling.
  if (raw.find('%') != std::string_view::npos) decoded.reserve(raw.size());  // no moves below
  std::string_view rest = raw.substr(1);
  while (true) {
    // No pattern has this many segments, so the answer is returned as first built.
    if (count == seg_store.size()) return out;  // longer than any pattern: not found
    std::size_t end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    if (seg.find('%') != std::string_view::npos) {
      std::size_t start = decoded.size();
      if (!AppendUnescaped(decoded, seg)) {
        out.answer_ = Routed::Answer::kBadEscape;
        return out;
      }
      // A decoded slash stays part of this one segment, so "a%2Fb" is a single segment "a/b".
      seg = std::string_view(decoded).substr(start);
    }
    seg_store[count++] = seg;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  Segments segs(seg_store.data(), count);

  std::string_view method = r.Method();
  const Route* route = Find(method, segs);
  // The lookup order is the exact method, then GET for a HEAD request, then a method-less route.
  if (route == nullptr && method == "HEAD") route = Find("GET", segs);
  if (route == nullptr) route = Find("", segs);
  if (route == nullptr) {
    out.text_ = AllowedMethods(segs);
    // An empty list leaves the answer as built. A non-empty list means the path exists under other
    // methods, which gives a 405 answer carrying that list.
    if (!out.text_.empty()) out.answer_ = Routed::Answer::kMethodNotAllowed;
    return out;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Wildcard values are the decoded segments; SetPathValue copies them into the Request, so they
    // outlive decoded.
    if (route->segments[i].wildcard) r.SetPathValue(route->segments[i].text, segs[i]);
  }
  out.answer_ = Routed::Answer::kRoute;
  out.route_ = route;
  return out;
}

void Router::Routed::Serve(ResponseWriter& w, const Request& r) const {
  switch (answer_) {
    case Answer::kRoute: route_->handler(w, r); return;
    case Answer::kBadTarget:
      // Connection: close is set before Error commits the header fields.
      w.Header().Set("Connection", "close");
      Error(w, "400 Bad Request", kStatusBadRequest);
      return;
    case Answer::kBadEscape: Error(w, "400 Bad Request", kStatusBadRequest); return;
    case Answer::kRedirect: Redirect(w, r, text_, kStatusMovedPermanently); return;
    case Answer::kNotFound: NotFound(w); return;
    case Answer::kMethodNotAllowed:
      // The Allow field carries the list built by AllowedMethods, as a 405 answer requires.
      w.Header().Set("Allow", text_);
      Error(w, StatusText(kStatusMethodNotAllowed), kStatusMethodNotAllowed);
      return;
  }
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The Routed is served at once, while its route pointer still refers into routes_; Resolve may
  // write path values, so r is not const.
  Resolve(r).Serve(w, r);
}

}  // namespace http
