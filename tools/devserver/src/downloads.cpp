// Test-only file downloads: GET "/downloads/asr/{name}" answers with the file of that name in
// the data folder's "downloads/asr", through the fault plans like every other route. The
// redirect hook makes the next requests to one download path (these or the update packages) a
// chain of 302 redirects to the same path, on this origin or another loopback one.

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "endpoint_support.hpp"
#include "routes.hpp"

namespace zb::devserver {
namespace {

constexpr std::uint32_t kMostRedirects = 64;

// Plain file names only: no separator, no "." or "..".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string_view::npos;
}

std::string query_value(const Request& request, std::string_view name) {
  const auto found = request.query.find(name);
  return found == request.query.end() ? std::string() : found->second;
}

}  // namespace

std::optional<Response> planned_download_redirect(ServerState& state, std::string_view path) {
  const auto chain = state.download_redirects.find(path);
  if (chain == state.download_redirects.end() || chain->second.remaining == 0) return std::nullopt;
  --chain->second.remaining;
  Response redirect = text_response(302, "");
  redirect.location = chain->second.origin + std::string(path);
  return redirect;
}

void register_download_routes(ServerState& state) {
  state.router.add(http::verb::get, "/downloads/asr/{name}", [&state](const Request& request) {
    if (auto redirect = planned_download_redirect(state, request.path)) return std::move(*redirect);
    const std::string& name = request.path_parameters.at("name");
    if (!is_plain_name(name)) return text_response(404, "no such download");
    std::ifstream file(state.data_dir / "downloads" / "asr" / name, std::ios::binary);
    if (!file) return text_response(404, "no such download");
    Response response = text_response(200, {std::istreambuf_iterator<char>(file), {}});
    response.content_type = "application/octet-stream";
    return response;
  });
  state.router.add(http::verb::post, "/test-hooks/downloads/redirects", [&state](
                                                                          const Request& request) {
    const std::string path = query_value(request, "path");
    const std::string count = query_value(request, "count");
    std::uint32_t remaining = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), remaining);
    if (!path.starts_with("/downloads/") || error != std::errc() ||
        end != count.data() + count.size() || remaining > kMostRedirects) {
      return text_response(400, fmt::format(
                                    "path must be a download and count a number up to {}",
                                    kMostRedirects));
    }
    const std::string origin = query_value(request, "origin");
    state.download_redirects[path] = {remaining, origin.empty() ? state.origin : origin};
    return text_response(200, "planned");
  });
}

}  // namespace zb::devserver
