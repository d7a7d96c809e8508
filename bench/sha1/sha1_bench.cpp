// Hashing throughput of SHA1::from_file on each engine beside the system's
// `openssl dgst -sha1` and `sha1sum`, on one 1 GiB file in the page cache.
//
// Usage: sha1_bench [FILE]
// With FILE, the file is reused when it already holds 1 GiB, and otherwise
// written there and kept; without it, a temporary file is written and
// removed at the end. The content is pseudo-random with a fixed seed. Each
// contender runs three times, taking turns, and its best run counts. All
// four digests must agree, or the benchmark fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/sha1.h"
#include "util/sha1_engine.h"

// Times interchangeable closures that each return a digest or nullopt. main prepares the input
// file, reads it through once, then builds the contenders: fromFile wraps the in-process hash with
// an engine choice, and peer wraps a child process whose output is searched for a digest. A timing
// loop records the best time and latest digest in each Contender, and the tables and ratios are
// printed from those records. The engine selection is shared state, so main saves it before the
// runs and restores it afterwards.
extern char** environ;

namespace {

// Must stay a multiple of writeRandomFile's 1 MiB chunk: the writer emits whole chunks, so another
// size would be overshot and the exact size test for reuse would never match.
constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
// The table heading spells out "best of 3", so change both together.
constexpr int kRuns = 3;

using util::sha1_engine::Engine;

bool writeRandomFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
    // The state runs on from chunk to chunk, so the file does not repeat one 1 MiB block 1024
    // times.
    std::uint64_t state = 0x5eed5eed5eed5eedull;  // splitmix64, fixed seed
    bool ok = true;
    for (std::uint64_t written = 0; ok && written < kFileSize;) {
        for (auto& word : chunk) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        const char* bytes = reinterpret_cast<const char*>(chunk.data());
        std::size_t left = chunk.size() * sizeof(std::uint64_t);
        while (ok && left > 0) {
            // write may accept only part of the chunk, so the pointer and both counters advance by
            // what it took. An interrupted call is retried; a zero or any other error ends both
            // loops.
            ssize_t n = ::write(fd, bytes, left);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok) {
                bytes += n;
                left -= static_cast<std::size_t>(n);
                written += static_cast<std::uint64_t>(n);
            }
        }
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write, and an error reported only at close also counts as failure.
    return ::close(fd) == 0 && ok;
}

// Reads the whole file once so that every contender finds it in memory.
bool warmPageCache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> block(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) {
    }
    ::close(fd);
    // The loop ends with 0 at end of file and -1 on an error, so only a complete read succeeds.
    return n == 0;
}

// Runs `argv` with standard output captured; nullopt when it cannot be
// started or does not exit with status 0.
std::optional<std::string> runCapture(const std::vector<std::string>& argv) {
    int out[2];
    // Close-on-exec keeps the child from inheriting the pipe's own descriptors. The copy that dup2
    // makes on standard output does not carry the flag and survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which must outlive the spawn call; the list
    // needs a closing null.
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns its error number directly, so `rc` is tested rather
    // than errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        // The parent has closed its write end by now, otherwise read would never report end of
        // file. Draining comes before waitpid because a child blocked on a full pipe could not
        // exit.
        while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            if (n < 0 && errno != EINTR)
                break;
        }
    }
    ::close(out[0]);
    if (rc != 0)
        return std::nullopt;
    int status = 0;
    // The child is reaped even when reading broke off early, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

// The first run of 40 hexadecimal digits in `text`, or "".
std::string findDigest(const std::string& text) {
    for (std::size_t i = 0; i + 40 <= text.size(); ++i) {
        std::size_t n = 0;
        while (n < 40 && std::isxdigit(static_cast<unsigned char>(text[i + n])))
            ++n;
        if (n == 40)
            return text.substr(i, 40);
        // text[i + n] is known not to be a hexadecimal digit, so no match can span it. With
        // "SHA1(" the scan stops at S at once, while after a run of 5 digits it jumps over all 5,
        // and ++i then passes the character that ended it.
        i += n;
    }
    return {};
}

struct Contender {
    Contender(std::string name, std::function<std::optional<std::string>()> body)
        : label(std::move(name)), run(std::move(body)) {}
    std::string label;
    std::function<std::optional<std::string>()> run;  // the digest, or nullopt on failure
    // Means something only after a successful run; 0 is the starting value, not a time.
    double bestSeconds = 0;
    std::string digest;
    // Once set it stays set, and the remaining runs skip this contender.
    bool failed = false;
};

std::function<std::optional<std::string>()> fromFile(const std::string& path, Engine engine) {
    return [path, engine]() -> std::optional<std::string> {
        // Selected on every call, since from_file takes no engine and another contender may have
        // switched it since the last run.
        util::sha1_engine::select(engine);
        std::error_code ec;
        std::string digest = SHA1::from_file(path, ec);
        if (ec)
            return std::nullopt;
        return digest;
    };
}

std::function<std::optional<std::string>()> peer(std::vector<std::string> argv) {
    // The measured time includes starting the process and collecting its output, not just the
    // hashing.
    return [argv]() -> std::optional<std::string> {
        auto output = runCapture(argv);
        if (!output)
            return std::nullopt;
        std::string digest = findDigest(*output);
        if (digest.empty())
            return std::nullopt;
        return digest;
    };
}

double mibPerSecond(double seconds) {
    // 1 GiB is 1024 MiB, so 0.5 seconds gives 2048. A zero result marks a missing rate for
    // `ratio`.
    return seconds > 0 ? static_cast<double>(kFileSize) / (1 << 20) / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [FILE]\n", argv[0]);
        return 2;
    }
    const bool keep = argc == 2;
    const std::string path = keep ? std::string(argv[1])
                                  : (std::filesystem::temp_directory_path() /
                                     ("velmora-sha1-bench-" + std::to_string(::getpid()) + ".bin"))
                                        .string();

    struct stat info {};
    // Only the type and size are checked, so any regular file of exactly 1 GiB is accepted
    // whatever it holds.
    if (keep && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == kFileSize) {
        std::printf("reusing %s\n", path.c_str());
    } else {
        std::printf("writing 1 GiB of pseudo-random bytes to %s\n", path.c_str());
        // Flushed so that the notice shows before the long write starts.
        std::fflush(stdout);
        if (!writeRandomFile(path)) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            ::unlink(path.c_str());
            return 1;
        }
    }
    if (!warmPageCache(path)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }

    const Engine initial = util::sha1_engine::current();
    const bool shaNi = util::sha1_engine::available(Engine::ShaNi);
    std::vector<Contender> contenders;
    // Added first when available, which makes its digest the reference for the comparison below;
    // otherwise the portable engine takes that place.
    if (shaNi)
        contenders.emplace_back("SHA1::from_file, SHA-NI", fromFile(path, Engine::ShaNi));
    contenders.emplace_back("SHA1::from_file, portable", fromFile(path, Engine::Portable));
    contenders.emplace_back("openssl dgst -sha1", peer({"openssl", "dgst", "-sha1", path}));
    contenders.emplace_back("sha1sum", peer({"sha1sum", path}));

    // Runs form the outer loop so that a slow spell of the machine is spread over the contenders
    // instead of hitting one three times.
    for (int run = 0; run < kRuns; ++run) {
        for (auto& contender : contenders) {
            if (contender.failed)
                continue;
            auto start = std::chrono::steady_clock::now();
            auto digest = contender.run();
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!digest) {
                contender.failed = true;
                continue;
            }
            contender.digest = *digest;
            // The first run must set the time unconditionally, as no measurement is below the
            // initial 0.
            if (run == 0 || seconds < contender.bestSeconds)
                contender.bestSeconds = seconds;
        }
    }
    util::sha1_engine::select(initial);
    if (!keep)
        ::unlink(path.c_str());

    bool agree = true;
    std::printf("\n%-28s %10s  %s\n", "contender (best of 3)", "MiB/s", "digest");
    for (const auto& contender : contenders) {
        if (contender.failed) {
            std::printf("%-28s %10s  (failed to run)\n", contender.label.c_str(), "-");
            continue;
        }
        std::printf("%-28s %10.0f  %s\n", contender.label.c_str(),
                    mibPerSecond(contender.bestSeconds), contender.digest.c_str());
        agree = agree && contender.digest == contenders.front().digest;
    }
    if (!shaNi)
        std::printf("%-28s %10s  (CPU lacks the SHA extensions)\n", "SHA1::from_file, SHA-NI", "-");

    // Looks up by exact label, so the strings passed below must match those given to emplace_back;
    // an unknown or failed contender yields 0.
    auto rate = [&](const std::string& label) -> double {
        for (const auto& contender : contenders) {
            if (contender.label == label && !contender.failed) {
                return mibPerSecond(contender.bestSeconds);
            }
        }
        return 0;
    };
    auto ratio = [&](const char* name, double numerator, double denominator, double target) {
        // A missing side prints a dash and also avoids dividing by zero.
        if (numerator <= 0 || denominator <= 0) {
            std::printf("%-22s %6s  (target >= %.1f)\n", name, "-", target);
            return;
        }
        // For example, 2400 against 2000 MiB/s gives 1.20, which meets a target of 1.1. A missed
        // target is only printed and does not change the exit status.
        double value = numerator / denominator;
        std::printf("%-22s %6.2f  (target >= %.1f: %s)\n", name, value, target,
                    value >= target ? "met" : "missed");
    };
    std::printf("\n");
    ratio("SHA-NI / openssl", rate("SHA1::from_file, SHA-NI"), rate("openssl dgst -sha1"), 1.1);
    ratio("portable / sha1sum", rate("SHA1::from_file, portable"), rate("sha1sum"), 1.3);

    if (!agree) {
        std::fprintf(stderr, "the digests disagree\n");
        return 1;
    }
    return 0;
}
