#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "commands.h"
#include "filesystem/file_contents.h"
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/seal.h"
#include "util/error.h"
#include "util/strings.h"

namespace quiver_tool {
namespace {

using util::lastError;

constexpr Option kSecretKeyOption{"--secret-key", "FILE", "the secret key made by `quiver keygen`",
                                  true};
constexpr Option kOptions[] = {kSecretKeyOption};

// What the line of a sealed message that cannot be opened is printed after.
constexpr std::string_view kNotOpenedMark = "[NOT OPENED] ";

// A secret key file holds 64 digits and a line end; anything much longer is
// not one, and is not read.
constexpr std::size_t kMaxKeyFileSize = 4096;
// A sealed line is opened in memory. Lines longer than this (a hidden message
// of over 32 MiB) are passed through as they stand, and marked when they
// start like a sealed line.
constexpr std::size_t kMaxLineSize = std::size_t{64} << 20;

// Copies logs to standard output, opening their sealed lines. Output is
// written in pieces of about kFlushSize, so a long log is never held whole.
class Unsealer {
  public:
    explicit Unsealer(const logging::SealKeyPair& keys) : reader_(keys) {}

    enum class Result { Done, ReadFailed, WriteFailed };

    // The log in `fd`, to its end. On ReadFailed `ec` says why (what was
    // read is printed); on WriteFailed the output could not be written
    // (reported).
    Result copy(int fd, std::error_code& ec) {
        std::string buffer(std::size_t{1} << 16, '\0');
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ec = lastError();
            if (n <= 0)
                break;
            consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (out_.size() >= kFlushSize && !flush())
                return Result::WriteFailed;
        }
        if (passingThrough_ || !line_.empty())
            finishLine(false);
        if (!flush())
            return Result::WriteFailed;
        return ec ? Result::ReadFailed : Result::Done;
    }

    std::size_t notOpened() const { return notOpened_; }

  private:
    static constexpr std::size_t kFlushSize = std::size_t{1} << 20;

    bool flush() {
        Output out;
        out.line(out_);
        out_.clear();
        return out.finish();
    }

    void consume(std::string_view data) {
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::string_view piece = data.substr(0, end);
            if (passingThrough_) {
                out_ += piece;
            } else {
                line_ += piece;
                if (line_.size() > kMaxLineSize) {
                    // Too long to open: printed as it stands to its end.
                    std::string unused;
                    if (reader_.open(line_, unused) != logging::SealReader::Outcome::Clear) {
                        out_ += kNotOpenedMark;
                        ++notOpened_;
                    }
                    out_ += line_;
                    line_.clear();
                    passingThrough_ = true;
                }
            }
            if (end == std::string_view::npos)
                return;
            finishLine(true);
            data.remove_prefix(end + 1);
        }
    }

    // The line collected so far, with a line end when it had one.
    void finishLine(bool lineEnd) {
        if (passingThrough_) {
            passingThrough_ = false;
        } else {
            std::string_view text = line_;
            // A log copied through a system that ends lines with CR LF.
            const bool carriageReturn = text.ends_with('\r');
            if (carriageReturn)
                text.remove_suffix(1);
            std::string opened;
            switch (reader_.open(text, opened)) {
                case logging::SealReader::Outcome::Clear:
                    out_ += line_;
                    break;
                case logging::SealReader::Outcome::Opened:
                    // The message may hold anything: it is escaped as the log
                    // escapes outside text, so it stays one line.
                    out_ += util::escapeForLog(opened);
                    if (carriageReturn)
                        out_ += '\r';
                    break;
                case logging::SealReader::Outcome::Failed:
                    out_ += kNotOpenedMark;
                    out_ += line_;
                    ++notOpened_;
                    break;
            }
            line_.clear();
        }
        if (lineEnd)
            out_ += '\n';
    }

    logging::SealReader reader_;
    std::string line_;
    bool passingThrough_ = false;  // in the rest of a line too long to open
    std::string out_;
    std::size_t notOpened_ = 0;
};

int run(const Invocation& invocation) {
    const std::string* keyFile = invocation.option(kSecretKeyOption.name);
    if (keyFile == nullptr) {
        reportError("unseal needs --secret-key FILE");
        return kExitUsage;
    }
    std::error_code ec;
    // Read like every other whole file: a pipe to its end, never blocking on
    // the open, nothing that is not a file of contents, and capped.
    const ostrum::filesystem::posix_filesystem fs;
    std::optional<std::string> keyText = ostrum::filesystem::read_whole_file(
        fs, ostrum::filesystem::path::fromUnixyPath(*keyFile), ec, {.max = kMaxKeyFileSize});
    if (!keyText) {
        reportError("cannot read the secret key " + escaped(*keyFile) + ": " + ec.message());
        return kExitFailure;
    }
    std::optional<logging::SealKeyPair> keys = logging::SealKeyPair::fromSecretKeyHex(*keyText);
    std::fill(keyText->begin(), keyText->end(), '\0');
    if (!keys) {
        reportError(escaped(*keyFile) + " holds no secret key (64 hexadecimal digits)");
        return kExitFailure;
    }

    int status = kExitOk;
    Unsealer unsealer(*keys);
    for (const std::string& log : invocation.operands) {
        const std::size_t before = unsealer.notOpened();
        const int fd = log == "-" ? STDIN_FILENO : ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            reportError(escaped(log) + ": " + lastError().message());
            status = kExitFailure;
            continue;
        }
        ec.clear();
        const Unsealer::Result result = unsealer.copy(fd, ec);
        if (fd != STDIN_FILENO)
            ::close(fd);
        if (result == Unsealer::Result::WriteFailed)
            return kExitFailure;
        if (result == Unsealer::Result::ReadFailed) {
            reportError(escaped(log) + ": " + ec.message());
            status = kExitFailure;
        }
        if (const std::size_t failed = unsealer.notOpened() - before; failed > 0) {
            reportError(escaped(log) + ": " + std::to_string(failed) +
                        (failed == 1 ? " sealed line" : " sealed lines") + " could not be opened");
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace

const Command kUnsealCommand{
    .name = "unseal",
    .operands = "LOG...",
    .minOperands = 1,
    .maxOperands = kAnyNumber,
    .options = kOptions,
    .summary =
        "print each LOG (\"-\": standard input) with its sealed messages opened; a\n"
        "      sealed line that cannot be opened is printed as it stands after\n"
        "      \"[NOT OPENED] \", and makes the status 1",
    .records = {},
    .recordOrder = {},
    .run = run,
};

}  // namespace quiver_tool
