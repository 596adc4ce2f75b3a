#pragma once

#include <functional>
#include <string_view>

namespace zb::net {

// Where the network layer's diagnostic lines go. The program installs its log files here; tests
// install a capturing sink. Without a sink the lines are dropped. Lines never carry a secret
// header value, a request body or a query string.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the process-wide sink; an empty function removes it. Safe from any thread.
void set_log_sink(LogSink sink);

void log_line(std::string_view line);

}  // namespace zb::net
