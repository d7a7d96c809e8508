// Speed and peak memory of reading a release manifest, side by side with
// Python's json module reading the same text into dictionaries.
//
//     manifest_read_bench [--files N] [--runs N]
//
// The manifest (100,000 files by default, about 38 MB; see
// generated_manifest.h) is written to a private temporary file. Each run
// starts two child processes on it: this program in its reading mode, which
// reads the file and builds the release with
// quiver::release::fromQuiverManifestContents, and
//     python3 -c 'import json,sys; json.load(open(sys.argv[1]))' FILE
// Both are measured the same way, from outside: wall time from spawn to exit,
// and peak resident set size from wait4's rusage. Best of the runs for each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "generated_manifest.h"
#include "logging/log.h"
#include "quiver/release.h"

extern char** environ;

namespace {

struct ChildFigures {
    bool ok = false;
    double seconds = 0;
    double peakMb = 0;
};

ChildFigures runChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ChildFigures figures;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return figures;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return figures;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

// The reading mode: 0 when the file reads into a valid release of `files`
// files. The text is read here rather than by fromQuiverManifestFile, whose
// whole-file cap would refuse the largest manifests measured.
int readMode(const char* file, std::size_t files) {
    logging::setLogHandler([](std::string_view) {});
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != text.size())
        return 1;
    const quiver::release r = quiver::release::fromQuiverManifestContents(text);
    return r.valid && r.files.size() == files ? 0 : 1;
}

std::string selfPath(const char* argv0) {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string(argv0);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 100000;
    int runs = 3;
    const char* readFile = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--files")
            files = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        else if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--read")
            readFile = argv[i + 1];
    }
    if (readFile != nullptr)
        return readMode(readFile, files);

    const char* tmp = std::getenv("TMPDIR");
    std::string file =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/manifest_read_bench.XXXXXX";
    const int fd = mkstemp(file.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    const std::string text = bench::generatedReleaseManifest(files);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = close(fd) == 0 && written;
    if (!written) {
        std::perror("write");
        unlink(file.c_str());
        return 1;
    }

    const std::vector<std::string> ours = {selfPath(argv[0]), "--files", std::to_string(files),
                                           "--read", file};
    const std::vector<std::string> python = {"python3", "-c",
                                             "import json,sys; json.load(open(sys.argv[1]))", file};
    ChildFigures best[2];
    bool failed = false;
    for (int run = 0; run < runs && !failed; ++run) {
        const std::vector<std::string>* commands[2] = {&ours, &python};
        for (int which = 0; which < 2; ++which) {
            const ChildFigures f = runChild(*commands[which]);
            if (!f.ok) {
                std::fprintf(stderr, "%s failed to read the manifest\n",
                             (*commands[which])[0].c_str());
                failed = true;
                break;
            }
            if (!best[which].ok || f.seconds < best[which].seconds)
                best[which].seconds = f.seconds;
            best[which].peakMb = best[which].ok ? std::min(best[which].peakMb, f.peakMb) : f.peakMb;
            best[which].ok = true;
        }
    }
    unlink(file.c_str());
    if (failed)
        return 1;

    std::printf("release manifest of %zu files (%.1f MB), best of %d runs, whole processes\n",
                files, static_cast<double>(text.size()) / 1e6, runs);
    std::printf("%-44s %8.3f s  %8.1f MB peak RSS\n", "fromQuiverManifestContents", best[0].seconds,
                best[0].peakMb);
    std::printf("%-44s %8.3f s  %8.1f MB peak RSS\n", "python3 json.load", best[1].seconds,
                best[1].peakMb);
    const double speed = best[1].seconds / best[0].seconds;
    std::printf("speed: %.2f x Python's (target at least 0.80): %s\n", speed,
                speed >= 0.8 ? "met" : "NOT met");
    std::printf("memory: %.2f x Python's peak (target at most 1.00): %s\n",
                best[0].peakMb / best[1].peakMb,
                best[0].peakMb <= best[1].peakMb ? "met" : "NOT met");
    return 0;
}
