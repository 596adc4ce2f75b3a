#pragma once

// The test setting that points the backends of a test program at a credential file.

#include <string_view>

namespace zb::test {

inline constexpr std::string_view kCredentialFileSetting = "ZB_TEST_CREDENTIAL_FILE";

// From now on, every backend construction reads ZB_TEST_CREDENTIAL_FILE: a path gives it the
// file-backed store on that file, no setting leaves it the Secret Service. Test programs that
// run backends call it once in their set-up.
void use_credential_file_setting();

}  // namespace zb::test
