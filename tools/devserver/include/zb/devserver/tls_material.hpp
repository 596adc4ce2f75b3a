#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::devserver {

// A certificate and its private key, both PEM text. The key is a secret: it goes into no log
// line and no error text.
struct KeyedCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// A self-signed CA (P-256, valid for 30 days from the clock's now, back-dated one hour).
Result<KeyedCertificate> create_certificate_authority(std::string_view common_name,
                                                      const Clock& clock, RandomSource& random);

// A server certificate signed by `ca` whose subject alternative names are the DNS names and IP
// addresses given.
Result<KeyedCertificate> issue_server_certificate(const KeyedCertificate& ca,
                                                  std::span<const std::string> dns_names,
                                                  std::span<const std::string> ip_addresses,
                                                  const Clock& clock, RandomSource& random);

// The TLS files of a data folder: "ca.pem" and "ca-key.pem", made when either is missing and
// kept otherwise, and "server.pem" with "server-key.pem", issued afresh for 127.0.0.1 and
// localhost at every start. Key files are readable by their owner only; the CA key is read
// here and nowhere else.
struct ServerTls {
  std::filesystem::path ca_path;
  KeyedCertificate server;
};

Result<ServerTls> prepare_server_tls(const std::filesystem::path& data_dir, const Clock& clock,
                                     RandomSource& random);

}  // namespace zb::devserver
