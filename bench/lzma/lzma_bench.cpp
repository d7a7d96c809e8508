// LZMA-alone encoding and decoding beside `xz --format=lzma`, on one sample
// file: time, output size and peak memory (the child's maximum resident set)
// of each contender, side by side.
//
// Usage: lzma_bench [MiB]   (the sample's size, default 64)
// The sample is text with repetitions and noise from a fixed seed, written to
// a temporary folder that is removed at the end. Every contender runs in a
// child process of its own (ours forked, xz spawned), three times, taking
// turns; its best time and its largest resident set count. Our decoder reads
// the file in 16 KiB chunks, as a transfer delivers them, and hashes what it
// produces; every decoded output (xz's of our stream too) must have the
// sample's SHA-1, or the benchmark fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quiver/lzma_decoder.h"
#include "quiver/lzma_encoder.h"
#include "util/sha1.h"

extern char** environ;

namespace {

constexpr int kRuns = 3;
constexpr std::size_t kChunk = 16 * 1024;

// write may accept only part of the bytes, so the view shrinks by what was taken until it is
// empty. An interrupted call is repeated; a result of 0 counts as failure, which keeps the loop
// from spinning without progress. Empty input succeeds without a call.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool writeSample(const std::string& path, std::uint64_t size) {
    static const char* const kWords[] = {"launcher ", "quiver ", "manifest ", "release ",
                                         "staging ",  "sha1 ",   "\n",        "0123456789"};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string block;
    std::uint32_t state = 12345;
    bool ok = true;
    for (std::uint64_t written = 0; ok && written < size;) {
        block.clear();
        while (block.size() < (1u << 20)) {
            state = state * 1664525u + 1013904223u;
            // The top four bits run from 0 to 15, so about 3 picks in 16 add one noise byte and
            // the rest a whole word, chosen by bits 16 to 18.
            if ((state >> 28) < 3)
                block.push_back(static_cast<char>(state >> 8));
            else
                block += kWords[(state >> 16) % 8];
        }
        // The last word can carry a block up to 9 bytes past 1 MiB, and written counts that real
        // size. Only the final block is cut, so that the file ends at exactly size bytes.
        block.resize(std::min<std::uint64_t>(block.size(), size - written));
        ok = writeAll(fd, block);
        written += block.size();
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write; an error from close itself also makes the result false.
    return ::close(fd) == 0 && ok;
}

struct Outcome {
    bool ok = false;
    double seconds = 0;
    long maxRssKiB = 0;
};

// Waits for `pid`, timing from `start`; ok when it exited with status 0.
Outcome waitFor(pid_t pid, std::chrono::steady_clock::time_point start) {
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.maxRssKiB = usage.ru_maxrss;
    return outcome;
}

// Runs `body` in a forked child; its result is the exit status.
Outcome runForked(const std::function<bool()>& body) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return {};
    // _exit skips the flushing of stdio buffers. With exit, text the parent had printed but not
    // yet flushed would be written a second time by the child.
    if (pid == 0)
        ::_exit(body() ? 0 : 1);
    return waitFor(pid, start);
}

// Runs `argv` with standard input from `in` and standard output to `out`.
Outcome runSpawned(const std::vector<std::string>& argv, const std::string& in,
                   const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers refer to argv's own strings, which outlive the spawn call; posix_spawnp takes
    // non-const pointers but does not modify the text. The list must end with a null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return {};
    return waitFor(pid, start);
}

bool encodeFile(const std::string& in, const std::string& out) {
    const int from = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st {};
    if (from < 0 || to < 0 || ::fstat(from, &st) != 0)
        return false;
    // The encoder pulls input through the first callback and pushes output through the second. A
    // read error becomes nullopt so that it differs from the 0 that read returns at the end of the
    // file.
    const bool ok = quiver::encodeLzmaAlone(
        [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            const ssize_t n = ::read(from, buffer, capacity);
            if (n < 0)
                return std::nullopt;
            return static_cast<std::size_t>(n);
        },
        static_cast<std::uint64_t>(st.st_size),
        [&](std::string_view piece) { return writeAll(to, piece); });
    return ::close(to) == 0 && ::close(from) == 0 && ok;
}

bool decodeFile(const std::string& in, const std::string& expectedSha1) {
    const int from = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return false;
    SHA1 sha1;
    quiver::LZMADecoder decoder([&](std::string_view block) {
        sha1.update(block.data(), block.size());
        return true;
    });
    std::vector<char> chunk(kChunk);
    ssize_t n;
    bool ok = true;
    // ok is tested before the read, so a refused chunk ends the loop at once. A stream of 40,000
    // bytes is normally read as 16,384, 16,384 and 7,232.
    while (ok && (n = ::read(from, chunk.data(), chunk.size())) > 0)
        ok = decoder.write(chunk.data(), static_cast<std::size_t>(n));
    ::close(from);
    // finish() must come before final(), so that any block delivered while finishing is still
    // hashed.
    return ok && decoder.finish() && sha1.final() == expectedSha1;
}

// main fills the first three members by position in braces, so their order matters; the rest start
// at their defaults and are updated by race().
struct Contender {
    std::string label;
    std::function<Outcome()> run;
    std::string output;  // the file it writes, "" when none
    double best = 0;
    long maxRssKiB = 0;
    bool failed = false;
};

// Runs every contender kRuns times, taking turns; false when one failed.
bool race(std::vector<Contender>& contenders) {
    for (int round = 0; round < kRuns; ++round) {
        for (Contender& c : contenders) {
            const Outcome outcome = c.run();
            if (!outcome.ok) {
                c.failed = true;
                continue;
            }
            // best starts at 0, which min would keep, so round 0 stores its time directly: 2.1,
            // 1.9 and 2.0 seconds leave 1.9.
            c.best = round == 0 ? outcome.seconds : std::min(c.best, outcome.seconds);
            c.maxRssKiB = std::max(c.maxRssKiB, outcome.maxRssKiB);
        }
    }
    return std::none_of(contenders.begin(), contenders.end(),
                        [](const Contender& c) { return c.failed; });
}

std::uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

void print(const char* title, const std::vector<Contender>& contenders, std::uint64_t sample) {
    std::printf("%s\n", title);
    std::printf("  %-44s %10s %10s %12s %12s\n", "contender", "seconds", "MiB/s", "peak RSS MiB",
                "output MiB");
    for (const Contender& c : contenders) {
        const double mib = static_cast<double>(sample) / (1 << 20);
        // Speed is based on the uncompressed size, for decoding too: 64 MiB in 1.6 s gives 40.0.
        // The temporary string behind c_str() lives until the end of this printf statement, so the
        // pointer remains valid for the call.
        std::printf("  %-44s %10.3f %10.1f %12.1f %12s\n", c.label.c_str(), c.best, mib / c.best,
                    static_cast<double>(c.maxRssKiB) / 1024,
                    c.output.empty()
                        ? "-"
                        : std::to_string(static_cast<double>(fileSize(c.output)) / (1 << 20))
                              .substr(0, 6)
                              .c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    if (mib == 0) {
        std::fprintf(stderr, "usage: lzma_bench [MiB]\n");
        return 2;
    }
    // mkdtemp overwrites the X's in place, so this must be a writable array, and dir is copied
    // from it only afterwards.
    char pattern[] = "/tmp/lzma_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string sample = dir + "/sample";
    const std::uint64_t size = mib << 20;
    int status = 1;
    if (writeSample(sample, size)) {
        const std::string sampleSha1 = SHA1::from_file(sample);
        std::printf("sample: %llu MiB, SHA-1 %s\n", static_cast<unsigned long long>(mib),
                    sampleSha1.c_str());

        std::vector<Contender> encoders = {
            {"encodeLzmaAlone (level 9, 16 MiB dictionary)",
             [&] { return runForked([&] { return encodeFile(sample, dir + "/ours.lzma"); }); },
             dir + "/ours.lzma"},
            {"xz --format=lzma -6",
             [&] {
                 return runSpawned({"xz", "--format=lzma", "-6", "-c"}, sample, dir + "/xz6.lzma");
             },
             dir + "/xz6.lzma"},
            {"xz --format=lzma -9",
             [&] {
                 return runSpawned({"xz", "--format=lzma", "-9", "-c"}, sample, dir + "/xz9.lzma");
             },
             dir + "/xz9.lzma"},
        };
        const bool encoded = race(encoders);
        print("encoding (MiB/s of the sample)", encoders, size);

        std::vector<Contender> decoders;
        // Both decoders read the files left by the last encoding round, one from each encoder, so
        // each side also has to decode the other's stream.
        for (const char* stream : {"ours", "xz9"}) {
            const std::string file = dir + "/" + stream + ".lzma";
            // file and stream end with each pass of this loop while the lambdas run later in
            // race(), so they are captured by value.
            decoders.push_back(
                {std::string("LZMADecoder, 16 KiB chunks: ") + stream + ".lzma",
                 [=] { return runForked([=] { return decodeFile(file, sampleSha1); }); }, ""});
            decoders.push_back({std::string("xz --format=lzma -d: ") + stream + ".lzma",
                                [=] {
                                    return runSpawned({"xz", "--format=lzma", "-d", "-c"}, file,
                                                      dir + "/decoded-" + stream);
                                },
                                ""});
        }
        bool decoded = encoded && race(decoders);
        // xz's output is checked after the race, outside its timing.
        for (const char* stream : {"ours", "xz9"})
            decoded = decoded && SHA1::from_file(dir + "/decoded-" + stream) == sampleSha1;
        print("decoding (MiB/s of decoded output)", decoders, size);
        if (!encoded || !decoded)
            std::fprintf(stderr, "a contender failed or produced other bytes\n");
        status = encoded && decoded ? 0 : 1;
    } else {
        std::fprintf(stderr, "cannot write the sample in %s\n", dir.c_str());
    }
    std::error_code ec;
    // This runs after a failure too; with the error code, a folder that cannot be removed does not
    // change the status.
    std::filesystem::remove_all(dir, ec);
    return status;
}
