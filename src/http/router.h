// Routes requests to handlers by method and path pattern, and answers by
// itself what no pattern takes: 404, 405 with "Allow", 301 to the clean path.
// Register every route before serving; ServeHTTP is then safe from any number
// of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// A request handler: answers the request through the writer.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

struct RouteOptions {
  // The handler may wait a long time on the world outside the process (a
  // child program, say); the server runs such handlers apart from the others.
  bool may_block = false;
};

class Router {
 public:
  // The most path segments a pattern may have.
  static constexpr std::size_t kMaxSegments = 32;

  // Registers handler for pattern: "METHOD /path", or "/path" for every
  // method. Path segments are literals (compared after percent-decoding) or
  // whole-segment wildcards "{name}" that match one non-empty segment; the
  // decoded segment becomes the request's PathValue(name). A GET pattern
  // serves HEAD as well. Where two patterns of a method match, the more
  // specific one (a literal where the other has a wildcard) wins. Fails on a
  // malformed pattern, a host part, a trailing slash, and a pattern that
  // overlaps one of the same method without either being more specific.
  [[nodiscard]] errors::Status Handle(std::string_view pattern, Handler handler, RouteOptions options = {});

 private:
  struct Route;

 public:
  // What the router made of one request: the route that serves it, or an
  // answer of the router's own. Valid while the router lives.
  class Routed {
   public:
    bool MayBlock() const { return route_ != nullptr && route_->options.may_block; }
    // The registration text of the matched route; "" for the router's own answers.
    std::string_view Pattern() const { return route_ != nullptr ? std::string_view(route_->pattern) : ""; }
    // Calls the route's handler, or answers 301, 404, 405 or 400.
    void Serve(ResponseWriter& w, const Request& r) const;

   private:
    friend class Router;
    enum class Answer { kRoute, kBadTarget, kBadEscape, kRedirect, kNotFound, kMethodNotAllowed };
    Answer answer_ = Answer::kNotFound;
    const Route* route_ = nullptr;
    std::string text_;  // the redirect's location, or the allowed methods
  };

  // Matches r and sets its path values; cheap, runs no handler.
  Routed Resolve(Request& r) const;

  // Resolve(r).Serve(w, r).
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    bool wildcard = false;
    std::string text;  // the decoded literal, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };

  using Segments = std::span<const std::string_view>;

  const Route* Find(std::string_view method, Segments segs) const;
  static bool Matches(const Route& route, Segments segs);
  std::string AllowedMethods(Segments segs) const;

  std::vector<Route> routes_;
};

}  // namespace http
