#pragma once

// Publishing on the devserver's update channel, for the self-update tests.

#include <string>
#include <string_view>

#include "support/devserver_process.hpp"
#include "zb/base/error.hpp"

namespace zb::test {

std::string sha256_of(std::string_view bytes);

// The request to a hook of the update channel (or any other), refused unless it answers 200.
Status post_hook(const DevserverProcess& server, const std::string& path_and_query,
                 std::string body = {});

Status publish_manifest(const DevserverProcess& server, std::string_view version,
                        std::string_view url, std::string_view sha256);

// Publishes `bytes` under the file name `name`; `extra` adds "&size=..." or "&length=...".
Status publish_package(const DevserverProcess& server, std::string_view name, std::string bytes,
                       std::string_view extra = "");

}  // namespace zb::test
