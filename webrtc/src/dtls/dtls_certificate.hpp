#pragma once

// The DTLS certificate of one peer connection: a fresh ECDSA P-256 key and a self-signed
// X.509v3 certificate over it, whose SHA-256 fingerprint the local description carries.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdp/sdp_model.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {

struct OpenSslDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};

class DtlsCertificate {
 public:
  // A new key and certificate: a random serial and common name drawn from `random`, valid from
  // a day before the wall clock's now for 30 days, signed with SHA-256.
  static Result<DtlsCertificate> generate(RandomSource& random,
                                          const Clock& clock = SystemClock::instance());

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }
  const std::vector<std::uint8_t>& der() const { return der_; }
  // The "sha-256" fingerprint of the certificate's DER.
  const sdp::Fingerprint& fingerprint() const { return fingerprint_; }
  // "sha-256 AA:BB:...", the digest in upper-case hexadecimal.
  std::string fingerprint_text() const;

 private:
  DtlsCertificate() = default;

  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
  std::vector<std::uint8_t> der_;
  sdp::Fingerprint fingerprint_;
};

}  // namespace zb::webrtc
