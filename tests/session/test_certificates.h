// A certificate authority made for one test run, and a server certificate it signed for
// "localhost" and 127.0.0.1. Nothing outside the test trusts it: the CA file is handed to the
// client under test explicitly.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vantrelo::testing {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

class TestCertificates {
 public:
  // Generates both certificates and writes the CA's to a file of a fresh temporary folder.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& caFile() const { return caFile_; }
  X509* serverCertificate() const { return serverCert_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, KeyDeleter> caKey_;
  std::unique_ptr<X509, X509Deleter> caCert_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> serverKey_;
  std::unique_ptr<X509, X509Deleter> serverCert_;
  std::string folder_;
  std::string caFile_;
};

}  // namespace vantrelo::testing
