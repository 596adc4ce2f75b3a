#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/devserver/tls_material.hpp"

namespace zb::test {

// A test CA that the process trusts (SSL_CERT_FILE names it while the object lives), and
// server certificates issued by it or by a CA nobody trusts.
class TestPki {
 public:
  TestPki() : trusted_(make_ca("trusted test CA")), untrusted_(make_ca("untrusted test CA")) {
    const auto path = folder_.path() / "ca.pem";
    std::ofstream(path) << trusted_.certificate_pem;
    cert_file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", path.string());
  }

  devserver::KeyedCertificate issue(std::vector<std::string> dns_names,
                                    std::vector<std::string> ip_addresses, bool trusted = true) {
    auto issued = devserver::issue_server_certificate(trusted ? trusted_ : untrusted_, dns_names,
                                                      ip_addresses, SystemClock::instance(),
                                                      SystemRandom::instance());
    EXPECT_TRUE(issued) << issued.error().to_string();
    return issued ? *issued : devserver::KeyedCertificate{};
  }

  // A certificate for 127.0.0.1 and localhost from the trusted CA.
  devserver::KeyedCertificate loopback() { return issue({"localhost"}, {"127.0.0.1"}); }

 private:
  static devserver::KeyedCertificate make_ca(std::string_view name) {
    auto ca = devserver::create_certificate_authority(name, SystemClock::instance(),
                                                      SystemRandom::instance());
    EXPECT_TRUE(ca) << ca.error().to_string();
    return ca ? *ca : devserver::KeyedCertificate{};
  }

  TempDir folder_;
  devserver::KeyedCertificate trusted_;
  devserver::KeyedCertificate untrusted_;
  std::unique_ptr<ScopedEnv> cert_file_;
};

}  // namespace zb::test
