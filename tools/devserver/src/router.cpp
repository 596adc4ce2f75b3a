/*
 * Finds the endpoint for a request by comparing its path, segment by segment, with the patterns in
 * the order they were added. The add functions split each pattern once, and find() splits the
 * request's path the same way, so both follow the same rules about slashes.
 */
#include "router.hpp"

#include <stdexcept>
#include <utility>

namespace zb::devserver {
namespace {

// Drops one leading slash and cuts at each other one, keeping empty segments: "/a/b" gives "a" and
// "b", "/a/" gives "a" and "", and "/" gives a single "". A trailing slash therefore makes a
// different path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// The braces need a name between them: "{}" is a literal segment.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches the path's segments against a pattern and collects its parameters.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::map<std::string, std::string, std::less<>>& parameters) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i])) {
      if (path[i].empty()) return false;
      // A later mismatch leaves the parameters collected so far in the map, so the caller passes a
      // fresh one for each route.
      parameters[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Response text_response(unsigned status, std::string body) {
  return Response{status, std::move(body)};
}

void Router::add(http::verb method, std::string_view pattern, HttpHandler handler,
                 std::size_t body_limit) {
  if (body_limit > kDefaultBodyLimit) {
    throw std::invalid_argument("a route with large bodies needs a body check");
  }
  routes_.push_back({method, split_path(pattern), std::move(handler), {}, body_limit, {}, {}, {}});
}

void Router::add_large(http::verb method, std::string_view pattern, HttpHandler handler,
                       std::size_t body_limit, BodyCheck body_check) {
  routes_.push_back({method, split_path(pattern), std::move(handler), {}, body_limit, {},
                     std::move(body_check), {}});
}

void Router::add_websocket(std::string_view pattern, WebSocketHandler handler,
                           UpgradeCheck upgrade_check, UpgradeGate upgrade_gate) {
  // The absent method is what marks a WebSocket route for find().
  routes_.push_back({std::nullopt, split_path(pattern), {}, std::move(handler), 0,
                     std::move(upgrade_check), {}, std::move(upgrade_gate)});
}

Router::Match Router::find(http::verb method, std::string_view path, bool websocket) const {
  const std::vector<std::string> segments = split_path(path);
  Match match;
  for (const Route& route : routes_) {
    std::map<std::string, std::string, std::less<>> parameters;
    if (!matches(route.segments, segments, parameters)) continue;
    match.path_known = true;
    // An absent method equals no verb, so a plain request never lands on a WebSocket route.
    const bool fits = websocket ? !route.method.has_value() : route.method == method;
    if (fits) {
      // Points into routes_, so a route added later may leave it dangling.
      match.route = &route;
      match.path_parameters = std::move(parameters);
      return match;
    }
  }
  // No route fits, but path_known still tells a wrong method or kind from an unknown path.
  return match;
}

}  // namespace zb::devserver
