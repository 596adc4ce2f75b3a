/*
 * Makes a self-signed certificate in one pass: key, empty certificate, filled and signed fields,
 * DER bytes, then the fingerprint over those bytes. Each OpenSSL object goes into `made` as soon
 * as it exists, so an early return frees it, and a caller gets either a complete certificate or an
 * error.
 */
#include "dtls/dtls_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>

#include "dtls/openssl_error.hpp"
#include "negotiation/transport_parameters.hpp"
#include "rand/random_identifiers.hpp"
#include "sdp/sdp_writer.hpp"

namespace zb::webrtc {
namespace {

// Includes the day before now: notBefore is now minus 1 day and notAfter now plus 29, which spans
// 30 days.
constexpr int kValidDays = 30;
constexpr std::size_t kCommonNameLength = 16;

Error certificate_failure() {
  return openssl_failure(WebrtcFault::CertificateFailed);
}

// A positive serial of 64 random bits.
bool set_random_serial(X509* certificate, RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  // Clears the top bit of the big-endian number, so 0xFF becomes 0x7F and the DER integer needs no
  // leading zero byte.
  bytes[0] &= 0x7F;
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

}  // namespace

Result<DtlsCertificate> DtlsCertificate::generate(RandomSource& random, const Clock& clock) {
  ERR_clear_error();
  DtlsCertificate made;
  made.key_.reset(EVP_EC_gen("P-256"), OpenSslDeleter{});
  if (!made.key_) return std::unexpected(certificate_failure());
  made.certificate_.reset(X509_new(), OpenSslDeleter{});
  X509* certificate = made.certificate_.get();
  if (certificate == nullptr) return std::unexpected(certificate_failure());

  const auto name_text =
      ice::random_string_from_charset(random, kCommonNameLength, ice::ALPHABET_LETTERS);
  if (!name_text) return std::unexpected(Error(name_text.error()));
  std::time_t now = clock.now_ms() / 1000;
  X509_NAME* name = X509_get_subject_name(certificate);
  // The && chain fixes the order and stops at the first failure. The CN must be in the subject
  // before the issuer name is copied from it, and signing comes last because the signature covers
  // the other fields. X509_sign returns the signature's length, hence > 0.
  const bool filled =
      X509_set_version(certificate, X509_VERSION_3) == 1 &&
      set_random_serial(certificate, random) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name_text->data()),
                                 static_cast<int>(name_text->size()), -1, 0) == 1 &&
      X509_set_issuer_name(certificate, name) == 1 &&
      X509_time_adj_ex(X509_getm_notBefore(certificate), -1, 0, &now) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(certificate), kValidDays - 1, 0, &now) != nullptr &&
      X509_set_pubkey(certificate, made.key_.get()) == 1 &&
      X509_sign(certificate, made.key_.get(), EVP_sha256()) > 0;
  if (!filled) return std::unexpected(certificate_failure());

  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return std::unexpected(certificate_failure());
  made.der_.resize(static_cast<std::size_t>(size));
  // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a separate one.
  unsigned char* out = made.der_.data();
  if (i2d_X509(certificate, &out) != size) return std::unexpected(certificate_failure());
  made.fingerprint_ = sha256_fingerprint(made.der_);
  return made;
}

std::string DtlsCertificate::fingerprint_text() const {
  return sdp::fingerprint_text(fingerprint_);
}

}  // namespace zb::webrtc
