#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "commands.h"
#include "logging/seal.h"
#include "signing/keys.h"
#include "util/error.h"

namespace quiver_tool {
namespace {

using util::lastError;

// Writes `text` whole to `fd`.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates `file` (it must not exist yet), readable and writable by its owner
// only, holding `text`. A file it cannot finish is removed again.
std::error_code writeSecretFile(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return lastError();
    std::error_code ec;
    // The umask may only take bits away; make it exactly 0600 all the same.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0)
        ec = lastError();
    if (::close(fd) != 0 && !ec)
        ec = lastError();
    if (ec)
        ::unlink(file.c_str());
    return ec;
}

constexpr Option kSignOption{"--sign", "FILE",
                             "make a key pair for signed product manifests instead, its secret "
                             "key in FILE"};
constexpr Option kOptions[] = {kSignOption};

// Writes `secret` (wiped afterwards, as every copy of it) to the new `file`
// and prints `publicKey`.
int writeKeys(const std::string& file, std::string& secret, const std::string& publicKey) {
    const std::error_code ec = writeSecretFile(file, secret);
    std::fill(secret.begin(), secret.end(), '\0');
    if (ec) {
        reportError("cannot create the secret key file " + escaped(file) + ": " + ec.message());
        return kExitFailure;
    }
    Output out;
    out.line(publicKey + "\n");
    return out.finish() ? kExitOk : kExitFailure;
}

int sealingKeys(const std::string& file) {
    std::optional<logging::SealKeyPair> keys = logging::SealKeyPair::generate();
    if (!keys) {
        reportError("the crypto library cannot start");
        return kExitFailure;
    }
    // Built without a temporary, so that every copy of the key's text is
    // wiped before it is freed.
    std::string hex = keys->secretKeyHex();
    std::string secret;
    secret.reserve(hex.size() + 1);
    secret.append(hex).push_back('\n');
    std::fill(hex.begin(), hex.end(), '\0');
    return writeKeys(file, secret, keys->publicKeyHex());
}

int signingKeys(const std::string& file) {
    const std::optional<signing::SigningKey> key = signing::SigningKey::generate();
    if (!key) {
        reportError("the crypto library cannot start");
        return kExitFailure;
    }
    std::string secret = key->fileText();
    return writeKeys(file, secret, key->publicKey().hex());
}

int run(const Invocation& invocation) {
    const std::string* sign = invocation.option(kSignOption.name);
    if ((sign != nullptr) == (invocation.operands.size() == 1)) {
        reportError("give either SECRET_KEY_FILE or --sign FILE");
        const std::string usage = usageLine(kKeygenCommand) + "\n";
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return kExitUsage;
    }
    return sign ? signingKeys(*sign) : sealingKeys(invocation.operands.front());
}

}  // namespace

const Command kKeygenCommand{
    .name = "keygen",
    .operands = "[SECRET_KEY_FILE]",
    .minOperands = 0,
    .maxOperands = 1,
    .options = kOptions,
    .summary =
        "make a key pair for sealed log lines: the secret key goes to the new file\n"
        "      SECRET_KEY_FILE (mode 0600), the public key (64 hexadecimal digits, the\n"
        "      value of VELMORA_LOG_PUBLIC_KEY) to standard output; with --sign FILE, a\n"
        "      key pair for signed product manifests: the secret key to the new FILE\n"
        "      (mode 0600, for publish --sign-key), the public key (64 hexadecimal\n"
        "      digits, an entry of VELMORA_MANIFEST_KEYS) to standard output",
    .records = {},
    .recordOrder = {},
    .run = run,
};

}  // namespace quiver_tool
