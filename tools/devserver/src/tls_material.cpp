/*
 * Makes the P-256 keys and X.509 certificates the server needs for TLS and hands them on as PEM
 * text. prepare_server_tls takes the CA from the data folder, or creates it there, then issues a
 * new server certificate from it on each call and writes that beside it. Both kinds of certificate
 * are built by make_certificate from a CertificateProfile, and keyed turns the result into PEM.
 * OpenSSL objects live in owning pointers, and failures leave as Error values, with text from
 * OpenSSL's queue where there is some.
 */
#include "zb/devserver/tls_material.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "data_files.hpp"

namespace zb::devserver {
namespace {

// Free is a template value, so the deleter holds no state, and `auto` lets one template fit free
// functions of different types.
template <class T, auto Free>
struct OpenSslDeleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Seconds. notBefore lies an hour in the past, so a client whose clock runs up to an hour behind
// still accepts a new certificate.
constexpr std::time_t kBackdate = 3600;
// Thirty days, or 2,592,000 seconds, counted from now and not from the backdated start. CA and
// server certificates both get it.
constexpr std::time_t kValidity = 30 * 24 * 3600;

// The newest OpenSSL error as text; the queue is cleared so that it cannot leak into a later
// report.
Error openssl_error(std::string_view what) {
  // ERR_get_error takes the earliest entry in the queue. It has to run before ERR_clear_error,
  // which would leave nothing to read.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Zero means that the queue was empty; the report is then `what` alone.
  if (code == 0) return Error(std::string(what));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error(text.data()).wrap(std::string(what));
}

// Call it straight after the failing OpenSSL call, since it reads and empties the error queue.
std::unexpected<Error> failure(std::string_view what) {
  return std::unexpected(openssl_error(what));
}

Result<KeyPtr> new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return failure("generate P-256 key");
  return key;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the caller's
// BioPtr frees it.
std::string pem_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return failure("write certificate");
  return pem_of(bio.get());
}

// With no cipher and no passphrase the key is written unencrypted. Once on disk, only the file
// mode given to write_file guards it.
Result<std::string> key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failure("write private key");
  }
  return pem_of(bio.get());
}

// BIO_new_mem_buf reads the caller's bytes in place, so `pem` has to stay alive during the call.
// The certificate returned owns its own data.
Result<CertPtr> read_certificate(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return failure("read certificate");
  return cert;
}

Result<KeyPtr> read_key(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return failure("read private key");
  return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext appends a
// copy (-1 means at the end), so ExtensionPtr still frees the one made here.
Status add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return failure(fmt::format("add certificate extension {}", OBJ_nid2sn(nid)));
  }
  return {};
}

struct CertificateProfile {
  std::string common_name;
  std::vector<std::pair<int, std::string>> extensions;  // in the order they are added
};

// A certificate for `key` signed by `issuer_key`; a null issuer certificate makes it
// self-signed.
Result<CertPtr> make_certificate(const CertificateProfile& profile, EVP_PKEY* key, X509* issuer,
                                 EVP_PKEY* issuer_key, const Clock& clock, RandomSource& random) {
  // Version numbers count from zero: 2 stands for X.509 v3, the version that allows extensions.
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return failure("create certificate");

  std::array<std::uint8_t, 16> serial{};
  random.fill(serial);
  // Clearing the top bit, so that 0xFF becomes 0x7F, leaves 127 random bits and lets the serial
  // encode in 16 bytes without a leading zero byte.
  serial[0] &= 0x7F;  // a positive serial number
  BignumPtr number(BN_bin2bn(serial.data(), serial.size(), nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()))) {
    return failure("set certificate serial");
  }

  const std::time_t now = static_cast<std::time_t>(clock.now_ms() / 1000);
  // The name belongs to the certificate and is filled in place, so it is not freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The order of this chain matters: for a self-signed certificate the issuer name is copied from
  // `subject`, so the common name must be in it by then.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdate) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValidity) ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(profile.common_name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return failure("fill certificate");
  }

  X509V3_CTX context;
  // The context tells OpenSSL where "hash" and "keyid" get their values: the first from this
  // certificate's public key, the second from the issuer. The public key must therefore be set
  // before the extensions are made.
  X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : profile.extensions) {
    if (auto added = add_extension(cert.get(), context, nid, value); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's length, so only 0 means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return failure("sign certificate");
  return cert;
}

Result<KeyedCertificate> keyed(X509* cert, EVP_PKEY* key) {
  auto cert_text = certificate_pem(cert);
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  auto key_text = key_pem(key);
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  return KeyedCertificate{std::move(*cert_text), std::move(*key_text)};
}

}  // namespace

// Writes a temporary file next to the target and renames it over the target, so a reader of `path`
// finds the old content or the whole new one, not a half-written file.
Status write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(
        Error(std::strerror(errno)).wrap(fmt::format("create {}", temporary.string())));
  }
  // The mode given to open is cut by the umask and ignored when a leftover temporary file exists;
  // fchmod sets it exactly, before any content is written.
  bool written = ::fchmod(fd, mode) == 0;
  // write may take only part of the data. If 4096 of 10000 bytes are taken, the next round starts
  // at offset 4096 with 5904 left. An interrupted call is repeated; a result of zero counts as
  // failure.
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // close stands first in the condition so that the descriptor is closed after a failed write too.
  written = ::close(fd) == 0 && written;
  std::error_code ec;
  if (written) std::filesystem::rename(temporary, path, ec);
  if (!written || ec) {
    // This reuses `ec`, so the outcome of the removal is dropped and the caller gets the write
    // error either way.
    std::filesystem::remove(temporary, ec);
    return std::unexpected(Error("write failed").wrap(fmt::format("write {}", path.string())));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  // An empty file is not an error: inserting nothing sets the fail bit on `content`, not on `in`,
  // and the result is an empty string.
  if (!in || in.bad())
    return std::unexpected(Error("cannot read").wrap(fmt::format("read {}", path.string())));
  return content.str();
}

namespace {

// Reads the folder's CA, or makes and writes one when either of its files is missing.
Result<KeyedCertificate> load_or_create_ca(const std::filesystem::path& data_dir,
                                           const Clock& clock, RandomSource& random) {
  const auto cert_path = data_dir / "ca.pem";
  const auto key_path = data_dir / "ca-key.pem";
  // One file without the other is of no use, so a missing half leads to a new pair that replaces
  // both.
  if (std::filesystem::exists(cert_path) && std::filesystem::exists(key_path)) {
    auto cert = read_file(cert_path);
    if (!cert) return std::unexpected(std::move(cert.error()));
    auto key = read_file(key_path);
    if (!key) return std::unexpected(std::move(key.error()));
    // The text is not parsed here; a damaged file shows up when issue_server_certificate reads it.
    return KeyedCertificate{std::move(*cert), std::move(*key)};
  }
  auto ca = create_certificate_authority("Zembrik devserver test CA", clock, random);
  if (!ca) return ca;
  // The key goes first. In a folder without ca.pem, a stop between the two writes leaves the
  // certificate missing, and the next start makes a new pair.
  if (auto saved = write_file(key_path, ca->key_pem, 0600); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (auto saved = write_file(cert_path, ca->certificate_pem, 0644); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return ca;
}

}  // namespace

Result<KeyedCertificate> create_certificate_authority(std::string_view common_name,
                                                      const Clock& clock, RandomSource& random) {
  auto key = new_key();
  if (!key) return std::unexpected(std::move(key.error()));
  const CertificateProfile profile{std::string(common_name),
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}}};
  // The null issuer makes the new key sign its own certificate. The subject key identifier in the
  // profile is what "keyid" in server certificates later refers to.
  auto cert = make_certificate(profile, key->get(), nullptr, key->get(), clock, random);
  if (!cert) return std::unexpected(std::move(cert.error()).wrap("create test CA"));
  return keyed(cert->get(), key->get());
}

Result<KeyedCertificate> issue_server_certificate(const KeyedCertificate& ca,
                                                  std::span<const std::string> dns_names,
                                                  std::span<const std::string> ip_addresses,
                                                  const Clock& clock, RandomSource& random) {
  auto ca_cert = read_certificate(ca.certificate_pem);
  if (!ca_cert) return std::unexpected(std::move(ca_cert.error()).wrap("read test CA"));
  auto ca_key = read_key(ca.key_pem);
  // The error from read_key is replaced by a fixed text, so no OpenSSL detail about the key
  // reaches the report.
  if (!ca_key) return std::unexpected(Error("the CA key does not read").wrap("read test CA"));
  auto key = new_key();
  if (!key) return std::unexpected(std::move(key.error()));

  std::string names;
  for (const std::string& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  CertificateProfile profile{"Zembrik devserver",
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_authority_key_identifier, "keyid"}}};
  // The common name is a fixed label, so clients match the host against this extension. With both
  // lists empty it is left out.
  if (!names.empty()) profile.extensions.emplace_back(NID_subject_alt_name, names);
  auto cert = make_certificate(profile, key->get(), ca_cert->get(), ca_key->get(), clock, random);
  if (!cert) return std::unexpected(std::move(cert.error()).wrap("issue server certificate"));
  return keyed(cert->get(), key->get());
}

// The server key and certificate are replaced on each call while the CA stays, so a client that
// trusts ca.pem need not be told of the change.
Result<ServerTls> prepare_server_tls(const std::filesystem::path& data_dir, const Clock& clock,
                                     RandomSource& random) {
  auto ca = load_or_create_ca(data_dir, clock, random);
  if (!ca) return std::unexpected(std::move(ca.error()));
  const std::array<std::string, 1> dns_names = {"localhost"};
  const std::array<std::string, 1> ip_addresses = {"127.0.0.1"};
  auto server = issue_server_certificate(*ca, dns_names, ip_addresses, clock, random);
  if (!server) return std::unexpected(std::move(server.error()));
  if (auto saved = write_file(data_dir / "server-key.pem", server->key_pem, 0600); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (auto saved = write_file(data_dir / "server.pem", server->certificate_pem, 0644); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The certificate and key go back as text in memory, the CA only as a path.
  return ServerTls{data_dir / "ca.pem", std::move(*server)};
}

}  // namespace zb::devserver
