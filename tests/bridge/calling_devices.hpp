#pragma once

// What the two processes of the bridge's call test share: the backend environment of one
// calling device, with the program's call engine on the WAV-file sound doubles.

#include <filesystem>
#include <string>

namespace zb::test {

// The environment of one device: the devserver at `origin`, the file credential double on
// `credential_file`, and every call on the program's engine with a microphone playing `hz` and
// a recorded speaker, on loopback host candidates; the program's logs in the data folder.
void install_calling_device_environment(const std::string& origin,
                                        const std::filesystem::path& credential_file, double hz);

}  // namespace zb::test
