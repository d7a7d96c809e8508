// Speed of folder inspection against the usual shell pipelines, in one run
// with the page cache warm.
//
//     inspect_bench [--dir DIR] [--runs N] [--quiver PATH] [--only small|tree]
//
// Builds (once; later runs reuse them) two trees in DIR (by default
// /tmp/velmora-inspect-bench), from fixed seeds:
//   - DIR/tree, 10,000 files: 100 folders of 100 files, sizes log-uniform
//     from 1 KiB to 4 MiB, about 4.8 GiB;
//   - DIR/small, 100,000 files: 100 folders of 1,000 files, sizes uniform
//     from 0 to 2 KiB, about 100 MiB, where the cost per file dominates.
// Then, for each tree, after one untimed warm-up pass, times each contender
// N times (default 3) and prints the best wall time and the peak memory:
//   - `quiver inspect DIR` (the tool, as a child process);
//   - find DIR -type f -print0 | xargs -0 -P8 -n64 openssl dgst -sha1;
//   - the same with sha1sum;
// and, in forked children of this program, release::fromInspectedFolder
// with the log's start-up buffering (no handler: every line is kept in
// memory) and with a handler that drops the lines, to show what the per-file
// log line costs.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "quiver/release.h"

namespace {

// One benchmark tree.
struct TreeShape {
    const char* name;  // folder below DIR
    int folders;
    int filesPerFolder;
    double minSize;
    double maxSize;
    bool logUniform;  // sizes log-uniform, else uniform
    std::uint64_t seed;

    int files() const { return folders * filesPerFolder; }
};

constexpr TreeShape kLargeTree{"tree", 100, 100, 1024.0, 4.0 * 1024 * 1024, true, 20240611};
constexpr TreeShape kSmallTree{"small", 100, 1000, 0.0, 2048.0, false, 20240612};

struct Measure {
    double seconds = 0;
    long peakKiB = 0;  // ru_maxrss of the measured process tree's largest member
    int status = 0;
};

// Runs `body` in a forked child and measures the child's wall time and the
// peak resident size of it and its waited-for descendants.
Measure inChild(const std::function<int()>& body) {
    int report[2];
    if (::pipe(report) != 0)
        std::exit(1);
    std::fflush(nullptr);  // or the child would write this process's buffered text again
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        int status = body();
        rusage self{}, children{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &children);
        long peak = std::max(self.ru_maxrss, children.ru_maxrss);
        if (::write(report[1], &peak, sizeof peak) != sizeof peak)
            status = 99;
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(report[1]);
    Measure m;
    int status = 0;
    ::waitpid(pid, &status, 0);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::read(report[0], &m.peakKiB, sizeof m.peakKiB) != sizeof m.peakKiB)
        m.peakKiB = -1;
    ::close(report[0]);
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

// A shell command in a child; its peak memory is that of the largest
// process of the pipeline (the grandchildren are waited for by the shell).
Measure shell(const std::string& command) {
    return inChild([&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    });
}

Measure best(int runs, const std::function<Measure()>& run) {
    Measure result;
    for (int i = 0; i < runs; ++i) {
        Measure m = run();
        if (m.status != 0) {
            std::fprintf(stderr, "a run failed with status %d\n", m.status);
            std::exit(1);
        }
        if (i == 0 || m.seconds < result.seconds)
            result.seconds = m.seconds;
        result.peakKiB = std::max(result.peakKiB, m.peakKiB);
    }
    return result;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Creates the tree `shape` in `dir` unless a finished one with the same
// parameters is there; returns the tree's path.
std::string ensureTree(const std::string& dir, const TreeShape& shape) {
    const std::string root = dir + "/" + shape.name;
    const std::string marker = root + ".complete";
    const std::string signature =
        "folders=" + std::to_string(shape.folders) +
        " files=" + std::to_string(shape.filesPerFolder) +
        " sizes=" + std::to_string(shape.minSize) + "-" + std::to_string(shape.maxSize) +
        (shape.logUniform ? " log" : " uniform") + " seed=" + std::to_string(shape.seed) + "\n";
    {
        std::ifstream in(marker);
        std::string line;
        if (std::getline(in, line) && line + "\n" == signature) {
            std::printf("reusing the tree in %s\n", root.c_str());
            return root;
        }
    }
    std::mt19937_64 rng(shape.seed);
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    if (shape.logUniform) {
        std::uniform_real_distribution<double> logSize(std::log(shape.minSize),
                                                       std::log(shape.maxSize));
        for (int i = 0; i < shape.files(); ++i)
            sizes.push_back(static_cast<std::uint64_t>(std::exp(logSize(rng))));
    } else {
        std::uniform_int_distribution<std::uint64_t> size(
            static_cast<std::uint64_t>(shape.minSize), static_cast<std::uint64_t>(shape.maxSize));
        for (int i = 0; i < shape.files(); ++i)
            sizes.push_back(size(rng));
    }
    for (std::uint64_t size : sizes)
        total += size;
    struct statvfs fs {};
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(root.c_str(), 0755);
    if (::statvfs(dir.c_str(), &fs) == 0 &&
        static_cast<double>(fs.f_bavail) * fs.f_frsize < 1.2 * static_cast<double>(total)) {
        std::fprintf(stderr, "not enough free space in %s for %.2f GiB\n", dir.c_str(),
                     static_cast<double>(total) / (1u << 30));
        std::exit(1);
    }
    std::printf("building %d files, %.2f GiB, in %s\n", shape.files(),
                static_cast<double>(total) / (1u << 30), root.c_str());
    std::vector<char> buffer(static_cast<std::size_t>(shape.maxSize) + 8);
    std::size_t index = 0;
    for (int f = 0; f < shape.folders; ++f) {
        const std::string folder = root + "/d" + std::to_string(f);
        ::mkdir(folder.c_str(), 0755);
        for (int i = 0; i < shape.filesPerFolder; ++i, ++index) {
            const std::uint64_t size = sizes[index];
            for (std::size_t at = 0; at < size; at += 8) {
                const std::uint64_t word = rng();
                std::memcpy(buffer.data() + at, &word, 8);
            }
            std::FILE* out = std::fopen((folder + "/f" + std::to_string(i) + ".bin").c_str(), "wb");
            if (out == nullptr || std::fwrite(buffer.data(), 1, size, out) != size ||
                std::fclose(out) != 0) {
                std::fprintf(stderr, "cannot write the tree\n");
                std::exit(1);
            }
        }
    }
    std::ofstream(marker) << signature;
    return root;
}

void print(const char* name, const Measure& m, double reference) {
    std::printf("%-44s %8.3f s  %7.1f MiB  %5.2fx\n", name, m.seconds,
                static_cast<double>(m.peakKiB) / 1024.0, reference / m.seconds);
}

// Times every contender on the tree at `root` and prints the table.
void runTree(const std::string& root, const TreeShape& shape, int runs, const std::string& quiver) {
    const std::string tree = quoted(root);
    const std::string openssl = "find " + tree +
                                " -type f -print0 | xargs -0 -P8 -n64 openssl dgst "
                                "-sha1 >/dev/null";
    const std::string sha1sum =
        "find " + tree + " -type f -print0 | xargs -0 -P8 -n64 sha1sum >/dev/null";
    const std::string tool = quoted(quiver) + " inspect " + tree + " >/dev/null";

    std::printf("warming the page cache\n");
    shell(sha1sum);

    const int expected = shape.files();
    auto inspectInProcess = [&root, expected](bool buffered) {
        return inChild([&root, buffered, expected] {
            if (!buffered)
                logging::setLogHandler([](std::string_view) {});
            ostrum::filesystem::posix_filesystem fs;
            std::error_code ec;
            const quiver::release r = quiver::release::fromInspectedFolder(
                fs, ostrum::filesystem::path::fromUnixyPath(root), ec);
            return r.valid && r.files.size() == static_cast<std::size_t>(expected) ? 0 : 1;
        });
    };

    const Measure opensslTime = best(runs, [&] { return shell(openssl); });
    const Measure sha1sumTime = best(runs, [&] { return shell(sha1sum); });
    const Measure toolTime = best(runs, [&] { return shell(tool); });
    const Measure buffered = best(runs, [&] { return inspectInProcess(true); });
    const Measure dropped = best(runs, [&] { return inspectInProcess(false); });

    // The openssl pipeline is the reference for the large tree, the sha1sum
    // one for the small tree.
    const bool small = &shape == &kSmallTree;
    const Measure& reference = small ? sha1sumTime : opensslTime;
    std::printf("\n%s: %d files, best of %d runs, page cache warm; ratio = %s pipeline / this\n",
                shape.name, expected, runs, small ? "sha1sum" : "openssl");
    std::printf("%-44s %10s  %11s  %6s\n", "", "wall", "peak RSS", "ratio");
    print("openssl dgst -sha1 (xargs -P8 -n64)", opensslTime, reference.seconds);
    print("sha1sum (xargs -P8 -n64)", sha1sumTime, reference.seconds);
    print("quiver inspect (tool)", toolTime, reference.seconds);
    print("fromInspectedFolder, log lines kept in memory", buffered, reference.seconds);
    print("fromInspectedFolder, log lines dropped", dropped, reference.seconds);
    const double target = small ? 1.5 : 1.2;
    std::printf("target: quiver inspect at least %.2fx the %s pipeline: %s\n\n", target,
                small ? "sha1sum" : "openssl",
                reference.seconds / toolTime.seconds >= target ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp/velmora-inspect-bench";
    std::string quiver;
    int runs = 3;
    std::string only;  // a tree's name: time that tree alone
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dir")
            dir = argv[i + 1];
        else if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--quiver")
            quiver = argv[i + 1];
        else if (flag == "--only")
            only = argv[i + 1];
    }
    if (quiver.empty()) {
        // build/bench/inspect_bench -> build/bin/quiver
        std::string self = argv[0];
        std::size_t slash = self.rfind('/');
        quiver = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
                 "/../bin/quiver";
    }
    for (const TreeShape* shape : {&kSmallTree, &kLargeTree}) {
        if (only.empty() || only == shape->name)
            runTree(ensureTree(dir, *shape), *shape, runs, quiver);
    }
    return 0;
}
