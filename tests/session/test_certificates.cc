/*
 * Builds a throwaway two-level chain with OpenSSL: a self-signed CA, then a server certificate
 * signed with the CA's key. The CA must exist first, since its name and key identifier go into the
 * server certificate. Only the CA certificate is written to disk; the keys stay in memory. A
 * failed step that is checked throws, and the destructor removes the file and its folder.
 */
#include "test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vantrelo::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

std::unique_ptr<EVP_PKEY, KeyDeleter> newKey() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context supplies the certificates that values such as "hash" and "keyid" are computed from.
// X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed CA, in which case issuerKey must be the same key as key.
std::unique_ptr<X509, X509Deleter> newCertificate(const char* commonName, EVP_PKEY* key,
                                                  X509* issuer, EVP_PKEY* issuerKey, long serial) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // Must be set before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signed last, as the signature covers everything set above. Success returns the signature's
  // size, not 1.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

TestCertificates::TestCertificates() {
  caKey_ = newKey();
  caCert_ = newCertificate("Vantrelo test CA", caKey_.get(), nullptr, caKey_.get(), 1);
  serverKey_ = newKey();
  serverCert_ = newCertificate("localhost", serverKey_.get(), caCert_.get(), caKey_.get(), 2);

  std::vector<char> folder = {'/', 't', 'm', 'p', '/', 'v', 'a', 'n', 't', 'r', 'e', 'l',
                              'o', '-', 'c', 'a', '-', 'X', 'X', 'X', 'X', 'X', 'X', '\0'};
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
  // buffer.
  check(mkdtemp(folder.data()) != nullptr, "temporary folder");
  folder_ = folder.data();
  caFile_ = folder_ + "/ca.pem";
  std::FILE* file = std::fopen(caFile_.c_str(), "w");
  check(file != nullptr, "CA file");
  // The result is kept so that the file is closed before check can throw.
  bool written = PEM_write_X509(file, caCert_.get()) == 1;
  std::fclose(file);
  check(written, "CA file");
}

TestCertificates::~TestCertificates() {
  // The file goes first, because rmdir removes only an empty folder.
  std::remove(caFile_.c_str());
  rmdir(folder_.c_str());
}

}  // namespace vantrelo::testing
