// TestCertificates: a certificate authority and server certificates made for
// one test run with the openssl tool, for HTTPS test servers on 127.0.0.1.
//
//   TestCertificates certs(dir.path());
//   ASSERT_TRUE(certs.error().empty()) << certs.error();
//   HttpTestServer server(certs.serverCert, certs.serverKey);
//   ... trust certs.caFile in the client ...
//
// Every key is a fresh P-256 key; the certificates are valid from now for 30
// days. Nothing is trusted outside the files made here.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

class TestCertificates {
  public:
    // Makes every file in `dir`, which must exist.
    explicit TestCertificates(const std::string& dir);

    // Why the files could not be made; empty when they were.
    const std::string& error() const { return error_; }

    // The test authority (PEM), for the client to trust.
    std::string caFile;
    // For 127.0.0.1 and localhost, signed by the test authority.
    std::string serverCert;
    std::string serverKey;
    // For 127.0.0.1 and localhost, signed by another authority that nobody
    // trusts.
    std::string strangerCert;
    std::string strangerKey;
    // Signed by the test authority, but for the name "elsewhere.invalid" only.
    std::string wrongNameCert;
    std::string wrongNameKey;

    // The Base64 text of the SHA-256 digest of the certificate's public key
    // (its DER SubjectPublicKeyInfo): the form that public-key pinning takes.
    // Empty when the file cannot be read.
    static std::string publicKeyPin(const std::string& certFile);

  private:
    bool run(const std::vector<std::string>& arguments);

    std::string dir_;
    std::string error_;
};

}  // namespace velmora::testing
