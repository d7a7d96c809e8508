/*
 * Drives the openssl program to make two authorities and three server certificates, and computes
 * public-key pins with the OpenSSL library. The constructor writes one configuration file, then
 * issues the commands in order through run(), which records why a command failed. The public paths
 * are filled in only after the last command succeeded, so they stay empty whenever error() is set.
 * publicKeyPin needs no object and works on any PEM certificate file.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "platform/backend.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Extensions of each kind of certificate, so that nothing depends on the
// machine's own openssl configuration.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wrong_name]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

}  // namespace

TestCertificates::TestCertificates(const std::string& dir) : dir_(dir) {
    const std::string config = dir + "/openssl.cnf";
    writeFile(config, kConfig);
    // "prime256v1" is OpenSSL's name for P-256. -nodes leaves the private key unencrypted, so
    // neither openssl nor a server loading the key asks for a passphrase.
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};

    // With -x509, req writes a self-signed certificate at once instead of a signing request. The
    // [authority] section marks it as a CA, without which clients would refuse the certificates it
    // signs.
    auto authority = [&](const std::string& name, const std::string& subject) {
        std::vector<std::string> args = {"req", "-config", config, "-x509"};
        args.insert(args.end(), newKey.begin(), newKey.end());
        args.insert(args.end(),
                    {"-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
                     "-days", "30", "-subj", subject, "-extensions", "authority"});
        return run(args);
    };
    // Takes two commands: req makes the key and a signing request, then x509 signs that request
    // with the issuer's key. The extensions are named in the second command because that is the
    // one that writes the certificate. The issuer's .pem and .key must already exist.
    auto server = [&](const std::string& name, const std::string& issuer,
                      const std::string& extensions, int serial) {
        const std::string request = dir + "/" + name + ".csr";
        std::vector<std::string> args = {"req", "-config", config, "-new"};
        args.insert(args.end(), newKey.begin(), newKey.end());
        args.insert(args.end(), {"-keyout", dir + "/" + name + ".key", "-out", request, "-subj",
                                 "/CN=127.0.0.1"});
        return run(args) && run({"x509", "-req", "-in", request, "-CA", dir + "/" + issuer + ".pem",
                                 "-CAkey", dir + "/" + issuer + ".key", "-set_serial",
                                 std::to_string(serial), "-days", "30", "-extfile", config,
                                 "-extensions", extensions, "-out", dir + "/" + name + ".pem"});
    };

    // The authorities come first because the server certificates are signed with their keys. The
    // || chain stops at the first failure, so error_ describes that command. Serial numbers must
    // differ within one authority: "ca" signs 2 and 4.
    if (!authority("ca", "/CN=Velmora Test CA") || !authority("stranger-ca", "/CN=Stranger CA") ||
        !server("server", "ca", "server", 2) || !server("stranger", "stranger-ca", "server", 3) ||
        !server("wrong-name", "ca", "wrong_name", 4)) {
        return;
    }
    caFile = dir + "/ca.pem";
    serverCert = dir + "/server.pem";
    serverKey = dir + "/server.key";
    strangerCert = dir + "/stranger.pem";
    strangerKey = dir + "/stranger.key";
    wrongNameCert = dir + "/wrong-name.pem";
    wrongNameKey = dir + "/wrong-name.key";
}

bool TestCertificates::run(const std::vector<std::string>& arguments) {
    ostrum::platform::ProcessOptions options;
    options.program = ostrum::filesystem::path::fromUnixyPath(kOpenssl);
    options.arguments = arguments;
    // The real system: a test may have replaced the current backend.
    ostrum::platform::ProcessResult result =
        ostrum::platform::defaultBackend().startProcess(options);
    // Covers both a program that could not be started and one that exited with a failure; the
    // system's message is added only for the former. `arguments` must not be empty, since its
    // first element names the openssl command in the text.
    if (!result.started() || result.exitStatus != 0) {
        error_ = std::string("openssl ") + arguments.front() + " failed" +
                 (result.started() ? "" : ": " + result.error.message());
        return false;
    }
    return true;
}

std::string TestCertificates::publicKeyPin(const std::string& certFile) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(certFile.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        return {};
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert)
        return {};
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509_PUBKEY allocates the buffer itself and leaves it to the
    // caller, hence the OPENSSL_free below. A size of zero or less means that the encoding failed.
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (size <= 0)
        return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(size), digest);
    OPENSSL_free(der);
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make (32 + 2) / 3 =
    // 11 groups, so 44 characters and the terminating zero. EVP_EncodeBlock returns 44, without
    // the zero.
    unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

}  // namespace velmora::testing
