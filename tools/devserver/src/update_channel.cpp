// The update channel: GET "/linux-update.json" answers with the published manifest and
// GET "/downloads/{name}" with the published package of that name, 404 for what is not
// published. --update-package publishes a package file from the start; the hooks of
// --test-hooks publish any manifest and body:
//   POST /test-hooks/update/manifest          the request body becomes the manifest
//   POST /test-hooks/update/package?name=N    the request body becomes package N; with
//        &size=S the body is a pattern repeated to S bytes, and with &length=L the header
//        announces L bytes instead (&length=none: no length, the body ends with the connection)

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "endpoint_support.hpp"
#include "log.hpp"
#include "routes.hpp"
#include "zb/base/file.hpp"
#include "zb/base/json_escape.hpp"
#include "zb/wire/records/update_check.hpp"

namespace zb::devserver {
namespace {

// Packages large enough for every size-limit test, and no larger.
constexpr std::uint64_t kMostPackageBytes = 512ull * 1024 * 1024;

// `pattern` repeated to `size` bytes. Each step appends what is there already, so that a body of
// hundreds of megabytes takes a few dozen copies instead of one append per pattern.
std::string repeated_to(std::string_view pattern, std::size_t size) {
  std::string bytes(pattern.substr(0, std::min(pattern.size(), size)));
  bytes.reserve(size);
  while (bytes.size() < size) {
    bytes.append(bytes, 0, std::min(bytes.size(), size - bytes.size()));
  }
  return bytes;
}

Checked<PublishedPackage> package_of(const Request& request) {
  PublishedPackage package;
  const std::string& body = request.message.body();
  if (request.query.contains("size")) {
    const auto size = number_query<std::uint64_t>(request, "size");
    if (!size) return std::unexpected(size.error());
    if (*size > kMostPackageBytes || (body.empty() && *size > 0)) {
      return refuse(400,
                    fmt::format("`size` needs a pattern and is at most {}", kMostPackageBytes));
    }
    package.bytes = repeated_to(body, static_cast<std::size_t>(*size));
  } else {
    package.bytes = body;
  }
  if (const auto length = request.query.find("length"); length != request.query.end()) {
    if (length->second == "none") {
      package.length_unannounced = true;
    } else {
      const auto announced = number_query<std::uint64_t>(request, "length");
      if (!announced) return std::unexpected(announced.error());
      package.announced_length = *announced;
    }
  }
  return package;
}

Response publish_manifest(ServerState& state, const Request& request) {
  state.update_manifest = request.message.body();
  return text_response(200, "published");
}

Response publish_package(ServerState& state, const Request& request) {
  const auto name = request.query.find("name");
  if (name == request.query.end() || name->second.empty() ||
      name->second.find('/') != std::string::npos) {
    return text_response(400, "`name` must be a file name");
  }
  auto package = package_of(request);
  if (!package) return std::move(package.error());
  state.update_packages[name->second] = std::move(*package);
  return text_response(200, "published");
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 of memory never fails short of the library being unusable.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

Status announce_package_file(ServerState& state, const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const std::string path = "/downloads/" + name;
  const auto refused = [&](std::string_view why) {
    return fail(fmt::format("--update-package `{}`: {}", file.string(), why));
  };
  if (!path.starts_with(wire::kInstallerPathPrefix) ||
      !path.ends_with(wire::kInstallerPathSuffix) ||
      path.size() < wire::kInstallerPathPrefix.size() + wire::kInstallerPathSuffix.size()) {
    return refused(
        fmt::format("the file name is not Zembrik-VERSION{}", wire::kInstallerPathSuffix));
  }
  const std::string version = path.substr(
      wire::kInstallerPathPrefix.size(),
      path.size() - wire::kInstallerPathPrefix.size() - wire::kInstallerPathSuffix.size());
  if (auto parsed = wire::parse_semantic_version(version); !parsed) {
    return refused(fmt::format("`{}` is not a version: {}", version, parsed.error().to_string()));
  }
  auto bytes = read_whole_file_as_string(file);
  if (!bytes) return refused(bytes.error().to_string());
  if (bytes->size() > kMostPackageBytes) {
    return refused(fmt::format("larger than {} bytes", kMostPackageBytes));
  }
  std::string manifest = R"({"version":)";
  append_json_string(manifest, version);
  manifest += R"(,"installerUrl":)";
  append_json_string(manifest, state.origin + path);
  manifest += R"(,"sha256":)";
  append_json_string(manifest, sha256_hex(*bytes));
  manifest += "}";
  state.update_manifest = std::move(manifest);
  PublishedPackage package;
  package.bytes = std::move(*bytes);
  state.update_packages[name] = std::move(package);
  log_line(fmt::format("update channel: announcing {} as version {}", name, version));
  return {};
}

void register_update_routes(ServerState& state) {
  state.router.add(http::verb::get, "/linux-update.json", [&state](const Request&) {
    if (!state.update_manifest) return text_response(404, "no update published");
    return Response{200, *state.update_manifest, "application/json"};
  });
  state.router.add(http::verb::get, "/downloads/{name}", [&state](const Request& request) {
    if (auto redirect = planned_download_redirect(state, request.path)) return std::move(*redirect);
    const auto package = state.update_packages.find(request.path_parameters.at("name"));
    if (package == state.update_packages.end()) return text_response(404, "no such download");
    Response response{200, package->second.bytes, "application/vnd.debian.binary-package"};
    response.announced_length = package->second.announced_length;
    response.length_unannounced = package->second.length_unannounced;
    return response;
  });
}

void register_update_hooks(ServerState& state) {
  state.router.add(http::verb::post, "/test-hooks/update/manifest",
                   [&state](const Request& request) { return publish_manifest(state, request); });
  state.router.add(http::verb::post, "/test-hooks/update/package",
                   [&state](const Request& request) { return publish_package(state, request); });
}

}  // namespace zb::devserver
