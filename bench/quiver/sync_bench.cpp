// `quiver sync` beside the usual tools, on the same files served from
// 127.0.0.1, in one run.
//
// Usage: sync_bench [DIR] [RUNS] [SETS]
//   DIR   where the trees are made and kept for later runs (default
//         /tmp/velmora-sync-bench)
//   RUNS  timed runs per contender, the best counts (default 3; aria2c runs
//         once: it is an order of magnitude slower; the scale set runs once)
//   SETS  a comma-separated choice of "mixed", "small", "large" and "scale"
//         (default: all four)
// SYNC_BENCH_ONLY=quiver,curl,... in the environment runs only the contenders
// named (quiver, quiver-c, curl, aria2c, rsync, rsync-c), for profiling.
//
// The sets, pseudo-random (incompressible) bytes from fixed seeds, made once:
//   mixed  1,500 files of 1 KiB to 1.5 MiB, sizes log-uniform (about
//          326 MiB), in two levels of folders;
//   small  5,000 files of 1 to 64 KiB in 50 folders;
//   large  8 files of 128 MiB;
//   scale  200,000 files of 1 to 512 bytes in 1,000 folders, for the memory
//          a large release costs (see below).
// Each of the first three has a release v1 and a release v2 in which 1% of
// the files (at least one) have new content. Both are published with `quiver
// publish` (raw blobs only: the bytes do not compress) and served by nginx (4
// workers, sendfile), which also serves the plain v1 tree for curl and
// aria2c; an rsync daemon on 127.0.0.1 serves both trees.
//
// Contenders, each a child process timed from start to exit, with its peak
// resident size (wait4). Every timed run starts after `sync`, so that no
// earlier run's write-back is left for it to wait on.
//   fresh install into an empty folder
//     quiver   quiver sync of v1 (checks every byte against its SHA-1, stages,
//              moves into place, flushes the file system before "OK")
//     curl     curl --parallel --parallel-max 6, writing the same files (it
//              checks nothing and leaves its writes in the page cache)
//     curl+sync the same curl run followed by `sync -f` of its folder: the
//              durable peer, since quiver flushes before it reports success
//     aria2c   aria2c -j6, given every file's SHA-1 (its checksum option)
//   update from v1 to v2 (a copy of v1 made with cp -a, so that the times
//   of the unchanged files match), then the same again with nothing to change
//     quiver   quiver sync of v2
//     quiver-c quiver sync --cache FILE (a SHA-1 cache file outside the folder);
//              the update starts with no cache, the run with nothing to change
//              is the second after the update (the first adds the files the
//              update wrote to the cache)
//     rsync    rsync -a from the daemon
//     rsync-c  rsync -a --checksum from the daemon
// Every result is checked against the release's SHA-1s after each run; a
// contender that fails or leaves a wrong tree fails the benchmark.
//
// The scale set measures memory, not time: a release manifest of its 200,000
// files (written by this program, with content URLs as `quiver publish`
// makes them, "objects/ab/ab..."), a fresh `quiver sync` of it and one with
// nothing to do, beside the peak of
//     python3 -c 'import json; json.load(open(M))'
// on the same manifest. The files, stored under their SHA-1 as the served
// objects, and their list are made once and kept in DIR/scale; the manifest
// is written again each run, since it holds nginx's port.
//
// The report gives, per set, each contender's best time (with the processor
// time of that run) and its highest peak memory, each ratio of a peer's time
// to quiver's (best against best, then run by run, which shows how noisy the
// machine was) with its target, and quiver's peak memory.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx_server.h"
#include "util/sha1.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

struct File {
    std::string name;  // relative to the tree, "d03/e1/f00042.bin"
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
};

struct Set {
    std::string name;
    std::string label;
    std::vector<File> files;
};

// Fills `path` with `size` pseudo-random bytes from `seed`; false on failure.
bool writeRandom(const std::string& path, std::uint64_t size, std::uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint64_t> chunk(kWriteBlock / sizeof(std::uint64_t));
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    bool ok = true;
    for (std::uint64_t written = 0; ok && written < size;) {
        for (auto& word : chunk) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(size - written, chunk.size() * sizeof(std::uint64_t)));
        ok = ::write(fd, chunk.data(), count) == static_cast<ssize_t>(count);
        written += count;
    }
    return ::close(fd) == 0 && ok;
}

Set makeSet(const std::string& name) {
    Set set{name, "", {}};
    std::mt19937_64 random(name == "mixed" ? 1 : name == "small" ? 2 : 3);
    char text[64];
    if (name == "mixed") {
        set.label = "mixed: 1,500 files of 1 KiB to 1.5 MiB";
        const double lo = std::log(1024.0), hi = std::log(1.5 * 1024 * 1024);
        for (int i = 0; i < 1500; ++i) {
            const double u = static_cast<double>(random() >> 11) / 9007199254740992.0;
            std::snprintf(text, sizeof text, "d%02d/e%d/f%05d.bin", i % 30, (i / 30) % 4, i);
            set.files.push_back(
                {text, static_cast<std::uint64_t>(std::exp(lo + u * (hi - lo))), 100000u + i});
        }
    } else if (name == "small") {
        set.label = "small: 5,000 files of 1 to 64 KiB";
        for (int i = 0; i < 5000; ++i) {
            std::snprintf(text, sizeof text, "d%02d/f%05d.bin", i % 50, i);
            set.files.push_back({text, 1024 + random() % (63 * 1024 + 1), 200000u + i});
        }
    } else {
        set.label = "large: 8 files of 128 MiB";
        for (int i = 0; i < 8; ++i) {
            std::snprintf(text, sizeof text, "f%d.bin", i);
            set.files.push_back({text, std::uint64_t{128} << 20, 300000u + i});
        }
    }
    return set;
}

// The files of v2 that differ from v1: every hundredth, at least one.
bool changedInV2(const Set& set, std::size_t index) {
    return set.files.size() < 100 ? index == 0 : index % 100 == 0;
}

// ---------------------------------------------------------------------------
// Child processes

struct Measure {
    double seconds = 0;
    long maxRssKiB = 0;
    // Processor time, user and system, of the child and its children: what a
    // contender costs a loaded machine beside its wall time.
    double cpuSeconds = 0;
    bool ok = false;
};

// Runs `args` with standard output (and, when `quiet`, standard error) sent
// to /dev/null; its wall time and peak memory.
Measure runChild(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Measure m;
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return m;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.maxRssKiB = usage.ru_maxrss;
    m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// Runs `args` and returns its standard output, or nothing when it fails.
std::optional<std::string> capture(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// An rsync daemon on 127.0.0.1 serving modules v1 and v2 of `base`, stopped
// by its pid when destroyed.
class RsyncDaemon {
  public:
    explicit RsyncDaemon(const std::string& base) {
        port_ = velmora::testing::freeLoopbackPort();
        const std::string config = base + "/rsyncd.conf";
        {
            std::ofstream out(config);
            out << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                << "\nread only = yes\n";
            for (const char* module : {"v1", "v2"})
                out << "[" << module << "]\npath = " << base << "/" << module << "\n";
        }
        std::vector<std::string> args = {"rsync",
                                         "--daemon",
                                         "--no-detach",
                                         "--address=127.0.0.1",
                                         "--port=" + std::to_string(port_),
                                         "--config=" + config};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (port_ == 0 ||
            posix_spawnp(&pid_, "rsync", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Ready once it accepts connections (ten seconds at most).
        for (int i = 0; i < 1000 && !accepts(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RsyncDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    RsyncDaemon(const RsyncDaemon&) = delete;
    RsyncDaemon& operator=(const RsyncDaemon&) = delete;

    bool running() const { return pid_ > 0 && accepts(); }
    std::string url(const std::string& module) const {
        return "rsync://127.0.0.1:" + std::to_string(port_) + "/" + module + "/";
    }

  private:
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    int port_ = 0;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// Trees

// SHA-1 of every regular file below `root`, by relative path; links and
// other kinds are listed with an empty digest so that they count as wrong.
std::map<std::string, std::string> digestsOf(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            continue;
        const std::string relative = fs::relative(it->path(), root, ec).string();
        out[relative] = it->is_regular_file(ec) && !it->is_symlink(ec)
                            ? SHA1::from_file(it->path().string())
                            : std::string();
    }
    return out;
}

bool sameTree(const std::map<std::string, std::string>& expected, const std::string& root,
              const char* who) {
    const std::map<std::string, std::string> found = digestsOf(root);
    if (found == expected)
        return true;
    std::size_t wrong = 0;
    for (const auto& [name, digest] : expected) {
        auto it = found.find(name);
        wrong += it == found.end() || it->second != digest;
    }
    std::fprintf(stderr, "%s: %zu of %zu files wrong or missing, %zu files found\n", who, wrong,
                 expected.size(), found.size());
    return false;
}

// Makes the trees v1 and v2 of `set` below `base` unless a previous run left
// them complete.
bool makeTrees(const Set& set, const std::string& base) {
    const std::string marker = base + "/trees-complete-2";
    if (fs::exists(marker))
        return true;
    fs::remove_all(base + "/v1");
    fs::remove_all(base + "/v2");
    for (const File& f : set.files) {
        const std::string path = base + "/v1/" + f.name;
        fs::create_directories(fs::path(path).parent_path());
        if (!writeRandom(path, f.size, f.seed))
            return false;
    }
    // v2: a copy that keeps the times, then new bytes for the changed files.
    if (!runChild({"cp", "-a", base + "/v1", base + "/v2"}).ok)
        return false;
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        if (!changedInV2(set, i))
            continue;
        const std::string path = base + "/v2/" + set.files[i].name;
        if (!writeRandom(path, set.files[i].size, set.files[i].seed + 7777777))
            return false;
        // A release made later: rsync's quick check compares sizes (equal
        // here) and times, which must differ by more than its resolution.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
    }
    std::ofstream(marker) << "v1 and v2\n";
    return true;
}

struct Manifest {
    std::string url;
    std::string sha1;
};

// Publishes `tree` into base/serve; the release manifest's URL and SHA-1.
std::optional<Manifest> publish(const std::string& quiver, const std::string& base,
                                const std::string& tree, const std::string& baseUrl) {
    const std::optional<std::string> out =
        capture({quiver, "publish", base + "/" + tree, "--base-url", baseUrl, "--component",
                 "bench", "--version", tree, "--out", base + "/serve", "--lzma", "off"});
    if (!out)
        return std::nullopt;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 3 && fields[0] == "manifest")
            return Manifest{fields[1], fields[2]};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The scale set

constexpr int kScaleFiles = 200000;
constexpr int kScaleFolders = 1000;

struct ScaleFile {
    std::string name;  // "d042/f123456.bin"
    std::uint64_t size = 0;
    std::string sha1;
};

// The files of the scale set: made, stored under their SHA-1 in
// base/objects/ab/ab..., and listed in base/files.txt ("name size sha1" per
// line) on the first run; read from that list on later ones.
std::optional<std::vector<ScaleFile>> makeScaleFiles(const std::string& base) {
    const std::string list = base + "/files.txt", marker = base + "/files-complete-1";
    std::vector<ScaleFile> files;
    if (fs::exists(marker)) {
        std::ifstream in(list);
        ScaleFile f;
        while (in >> f.name >> f.size >> f.sha1)
            files.push_back(f);
        if (files.size() == kScaleFiles)
            return files;
        files.clear();
    }
    fs::remove_all(base + "/objects");
    for (int folder = 0; folder < 256; ++folder) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", folder);
        fs::create_directories(base + "/objects/" + hex);
    }
    std::mt19937_64 random(4);
    char text[64];
    std::string bytes;
    for (int i = 0; i < kScaleFiles; ++i) {
        std::snprintf(text, sizeof text, "d%03d/f%06d.bin", i % kScaleFolders, i);
        bytes.resize(1 + random() % 512);
        for (char& c : bytes)
            c = static_cast<char>(random());
        ScaleFile f{text, bytes.size(), SHA1::from_string(bytes)};
        const std::string object = base + "/objects/" + f.sha1.substr(0, 2) + "/" + f.sha1;
        std::ofstream out(object, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            return std::nullopt;
        files.push_back(std::move(f));
    }
    std::ofstream out(list, std::ios::trunc);
    for (const ScaleFile& f : files)
        out << f.name << ' ' << f.size << ' ' << f.sha1 << '\n';
    if (!out.flush())
        return std::nullopt;
    std::ofstream(marker) << kScaleFiles << " files\n";
    return files;
}

// Writes the release manifest of `files`, with `objects` as the URL of the
// objects folder, to `file`, in the layout `quiver publish` writes (keys in
// order, a "Directory" entry for each folder); its SHA-1, or nothing.
std::optional<std::string> writeScaleManifest(const std::vector<ScaleFile>& files,
                                              const std::string& objects, const std::string& file) {
    std::map<std::string, const ScaleFile*> byName;
    for (const ScaleFile& f : files)
        byName[f.name] = &f;
    std::string text = "{\"files\":{";
    std::string folder;
    bool first = true;
    for (const auto& [name, f] : byName) {
        const std::string parent = name.substr(0, name.find('/'));
        if (parent != folder) {
            folder = parent;
            text += std::string(first ? "" : ",") + "\"" + folder +
                    "\":{\"executable\":false,\"type\":\"Directory\"}";
            first = false;
        }
        text += ",\"" + name + "\":{\"downloads\":{\"raw\":{\"sha1\":\"" + f->sha1 +
                "\",\"size\":" + std::to_string(f->size) + ",\"url\":\"" + objects +
                f->sha1.substr(0, 2) + "/" + f->sha1 +
                "\"}},\"executable\":false,\"type\":\"File\"}";
    }
    text += "}}";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush())
        return std::nullopt;
    return SHA1::from_string(text);
}

// The scale set's report; false when a run failed.
bool runScale(const std::string& dir, const std::string& quiver) {
    const std::string base = dir + "/scale";
    fs::create_directories(base);
    std::printf("scale: making the files in %s ...\n", base.c_str());
    std::fflush(stdout);
    const std::optional<std::vector<ScaleFile>> files = makeScaleFiles(base);
    if (!files) {
        std::fprintf(stderr, "cannot write the files in %s\n", base.c_str());
        return false;
    }
    velmora::testing::NginxServer nginx(
        {.root = base, .workerProcesses = 4, .accessLog = false, .serverConfig = ""});
    if (!nginx.running()) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.error().c_str());
        return false;
    }
    const std::string manifest = base + "/manifest.json";
    const std::optional<std::string> sha1 =
        writeScaleManifest(*files, nginx.url("/objects/"), manifest);
    if (!sha1) {
        std::fprintf(stderr, "cannot write %s\n", manifest.c_str());
        return false;
    }
    const std::string out = base + "/out", staging = base + "/out.staging";
    auto clean = [&] {
        fs::remove_all(out);
        fs::remove_all(staging);
    };
    auto timed = [](const std::vector<std::string>& args) {
        runChild({"sync"});
        return runChild(args);
    };
    const std::string url = nginx.url("/manifest.json");
    const std::vector<std::string> sync = {
        quiver, "sync", "--staging", staging, "--log", base + "/quiver.log", url, *sha1, out};
    std::printf("scale: run 1 of 1\n");
    std::fflush(stdout);
    clean();
    const Measure python =
        timed({"python3", "-c", "import json; json.load(open('" + manifest + "'))"});
    const Measure fresh = timed(sync);
    const Measure nothing = timed(sync);
    bool ok = python.ok && fresh.ok && nothing.ok;
    if (!python.ok)
        std::fprintf(stderr, "python3 could not read %s\n", manifest.c_str());
    if (!fresh.ok || !nothing.ok)
        std::fprintf(stderr, "quiver sync of the scale set failed\n");
    if (ok) {
        std::size_t found = 0;
        for (const ScaleFile& f : *files) {
            std::error_code ec;
            found += fs::file_size(out + "/" + f.name, ec) == f.size && !ec;
        }
        if (found != files->size()) {
            std::fprintf(stderr, "quiver sync left %zu of %zu files of the scale set\n", found,
                         files->size());
            ok = false;
        }
    }
    clean();
    const auto mib = [](const Measure& m) { return static_cast<double>(m.maxRssKiB) / 1024.0; };
    std::printf("\nscale: 200,000 files of 1 to 512 bytes, manifest %.1f MB, one run\n",
                static_cast<double>(fs::file_size(manifest)) / 1e6);
    std::printf("  %-26s %9s %7s %13s\n", "", "seconds", "cpu s", "peak RSS MiB");
    for (const auto& [label, m] :
         {std::pair<const char*, const Measure&>{"python3 json.load", python},
          {"quiver sync, fresh", fresh},
          {"quiver sync, nothing to do", nothing}})
        std::printf("  %-26s %9.3f %7.3f %13.1f\n", label, m.seconds, m.cpuSeconds, mib(m));
    const double ratio = python.maxRssKiB > 0 ? static_cast<double>(fresh.maxRssKiB) /
                                                    static_cast<double>(python.maxRssKiB)
                                              : 0.0;
    std::printf("  memory: fresh quiver sync / python3 json.load %.2f (target <= 2): %s\n", ratio,
                ok && ratio <= 2.0 ? "met" : "NOT met");
    std::fflush(stdout);
    return ok;
}

// ---------------------------------------------------------------------------
// Report

struct Result {
    std::string phase;
    std::string name;
    Measure best;
    std::vector<double> all;  // every run's seconds, 0 for a failed one
    bool failed = false;
    long peakKiB = 0;  // the highest peak of all runs
};

void record(Result& r, const Measure& m) {
    r.all.push_back(m.ok ? m.seconds : 0.0);
    r.peakKiB = std::max(r.peakKiB, m.maxRssKiB);
    r.failed = r.failed || !m.ok;
    if (m.ok && (r.best.seconds == 0 || m.seconds < r.best.seconds))
        r.best = m;
}

const Result* find(const std::vector<Result>& results, const std::string& phase,
                   const std::string& name) {
    for (const Result& r : results) {
        if (r.phase == phase && r.name == name)
            return &r;
    }
    return nullptr;
}

// "  LABEL: PEER / QUIVER 1.23 (target >= 1.0): met; by run 1.20 1.31 1.18"
// for the phase's `peer` against `ours`; a target of 0 prints none.
void printRatio(const std::vector<Result>& results, const char* phase, const char* ours,
                const char* peer, double target) {
    const Result* q = find(results, phase, ours);
    const Result* p = find(results, phase, peer);
    if (q == nullptr || p == nullptr || q->best.seconds <= 0 || p->best.seconds <= 0)
        return;
    const double best = p->best.seconds / q->best.seconds;
    std::string byRun;
    for (std::size_t i = 0; i < q->all.size() && i < p->all.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, " %.2f", q->all[i] > 0 ? p->all[i] / q->all[i] : 0.0);
        byRun += text;
    }
    std::printf("  %-8s %s / %s %.2f", phase, peer, ours, best);
    if (target > 0)
        std::printf(" (target >= %.1f): %s", target, best >= target ? "met" : "NOT met");
    std::printf("; by run%s\n", byRun.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc >= 2 ? argv[1] : "/tmp/velmora-sync-bench";
    const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string only = argc >= 4 ? argv[3] : "mixed,small,large,scale";
    // build/bench/../bin/quiver
    const std::string quiver =
        (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin/quiver").string();
    for (const char* tool : {"curl", "aria2c", "rsync", "cp", "sync", "python3"}) {
        if (!runChild({"sh", "-c", std::string("command -v ") + tool}).ok) {
            std::fprintf(stderr, "%s is not installed\n", tool);
            return 1;
        }
    }
    if (::access(quiver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing: build the quiver tool first\n", quiver.c_str());
        return 1;
    }

    bool allOk = true;
    for (const std::string name : {"mixed", "small", "large"}) {
        if (only.find(name) == std::string::npos)
            continue;
        const Set set = makeSet(name);
        const std::string base = dir + "/" + name;
        fs::create_directories(base);
        std::printf("%s: making the trees in %s ...\n", name.c_str(), base.c_str());
        std::fflush(stdout);
        if (!makeTrees(set, base)) {
            std::fprintf(stderr, "cannot write the trees in %s\n", base.c_str());
            return 1;
        }
        std::uint64_t bytes = 0;
        for (const File& f : set.files)
            bytes += f.size;

        velmora::testing::NginxServer nginx(
            {.root = base, .workerProcesses = 4, .accessLog = false, .serverConfig = ""});
        RsyncDaemon rsync(base);
        if (!nginx.running() || !rsync.running()) {
            std::fprintf(stderr, "nginx or the rsync daemon did not start: %s\n",
                         nginx.error().c_str());
            return 1;
        }
        // Published again each time: the base URL holds nginx's port.
        fs::remove_all(base + "/serve");
        const std::optional<Manifest> v1 = publish(quiver, base, "v1", nginx.url("/serve/"));
        const std::optional<Manifest> v2 = publish(quiver, base, "v2", nginx.url("/serve/"));
        if (!v1 || !v2) {
            std::fprintf(stderr, "quiver publish failed\n");
            return 1;
        }
        const auto expected1 = digestsOf(base + "/v1");
        const auto expected2 = digestsOf(base + "/v2");

        // curl's and aria2c's lists of the v1 files.
        const std::string out = base + "/out", staging = base + "/out.staging";
        const std::string curlConfig = base + "/curl.cfg", ariaList = base + "/aria2.txt";
        {
            std::ofstream curl(curlConfig), aria(ariaList);
            for (const File& f : set.files) {
                const std::string url = nginx.url("/v1/" + f.name);
                curl << "url = \"" << url << "\"\noutput = \"" << out << "/" << f.name << "\"\n";
                aria << url << "\n  dir=" << out << "\n  out=" << f.name
                     << "\n  checksum=sha-1=" << expected1.at(f.name) << "\n";
            }
        }
        // Every timed run starts with nothing left to write back, so that a
        // contender that flushes (quiver, curl+sync) writes only its own files.
        auto timed = [](const std::vector<std::string>& args) {
            runChild({"sync"});
            return runChild(args);
        };
        // The log of each phase's last run stays in base/quiver-PHASE.log.
        auto syncTo = [&](const Manifest& m, const char* phase, bool cached = false) {
            std::vector<std::string> args = {quiver,  "sync",  "--staging",
                                             staging, "--log", base + "/quiver-" + phase + ".log"};
            if (cached)
                args.insert(args.end(), {"--cache", base + "/sha1.cache"});
            args.insert(args.end(), {m.url, m.sha1, out});
            return timed(args);
        };
        auto clean = [&] {
            fs::remove_all(out);
            fs::remove_all(staging);
        };
        auto installV1 = [&] {
            clean();
            return runChild({"cp", "-a", base + "/v1", out}).ok;
        };
        auto check = [&](Measure m, const std::map<std::string, std::string>& want,
                         const char* who) {
            if (!m.ok)
                std::fprintf(stderr, "%s failed on %s\n", who, name.c_str());
            m.ok = m.ok && sameTree(want, out, who);
            return m;
        };

        std::vector<Result> results;
        for (const auto& [phase, who] :
             std::vector<std::pair<const char*, const char*>>{{"fresh", "quiver"},
                                                              {"fresh", "curl"},
                                                              {"fresh", "curl+sync"},
                                                              {"fresh", "aria2c"},
                                                              {"update", "quiver"},
                                                              {"update", "quiver-c"},
                                                              {"update", "rsync"},
                                                              {"update", "rsync-c"},
                                                              {"nothing", "quiver"},
                                                              {"nothing", "quiver-c"},
                                                              {"nothing", "rsync"},
                                                              {"nothing", "rsync-c"}})
            results.push_back({phase, who, {}, {}, false, 0});
        auto at = [&](const char* phase, const char* who) -> Result& {
            for (Result& r : results) {
                if (r.phase == phase && r.name == who)
                    return r;
            }
            return results.front();
        };
        const std::string rsyncV2 = rsync.url("v2");
        // SYNC_BENCH_ONLY (for profiling): a comma-separated list of the
        // contenders to run, such as "quiver,curl".
        const char* chosen = std::getenv("SYNC_BENCH_ONLY");
        auto runs_ = [&](const char* who) {
            return chosen == nullptr ||
                   ("," + std::string(chosen) + ",").find("," + std::string(who) + ",") !=
                       std::string::npos;
        };
        for (int run = 0; run < runs; ++run) {
            std::printf("%s: run %d of %d\n", name.c_str(), run + 1, runs);
            std::fflush(stdout);
            if (runs_("quiver")) {
                clean();
                record(at("fresh", "quiver"),
                       check(syncTo(*v1, "fresh"), expected1, "quiver fresh"));
            }
            if (runs_("curl")) {
                // One run gives both figures: curl alone, and curl followed
                // by the flush of what it wrote.
                clean();
                Measure m =
                    check(timed({"curl", "--silent", "--show-error", "--fail", "--parallel",
                                 "--parallel-max", "6", "--create-dirs", "--config", curlConfig}),
                          expected1, "curl");
                record(at("fresh", "curl"), m);
                const Measure flush = runChild({"sync", "-f", out});
                m.seconds += flush.seconds;
                m.ok = m.ok && flush.ok;
                record(at("fresh", "curl+sync"), m);
            }
            if (run == 0 && runs_("aria2c")) {
                clean();
                record(at("fresh", "aria2c"),
                       check(timed({"aria2c", "-j6", "--input-file", ariaList,
                                    "--console-log-level=error", "--summary-interval=0",
                                    "--download-result=hide", "--file-allocation=none",
                                    "--allow-overwrite=true", "--auto-file-renaming=false"}),
                             expected1, "aria2c"));
            }
            if (runs_("quiver")) {
                if (!installV1())
                    return 1;
                record(at("update", "quiver"),
                       check(syncTo(*v2, "update"), expected2, "quiver update"));
                record(at("nothing", "quiver"),
                       check(syncTo(*v2, "nothing"), expected2, "quiver nothing"));
            }
            if (runs_("quiver-c")) {
                // With a cache file: the update fills it while it inspects
                // v1; a first run with nothing to change adds the files the
                // update wrote; the second is timed.
                if (!installV1())
                    return 1;
                fs::remove(base + "/sha1.cache");
                record(at("update", "quiver-c"),
                       check(syncTo(*v2, "update-cached", true), expected2, "quiver-c update"));
                check(syncTo(*v2, "nothing-cached", true), expected2, "quiver-c nothing");
                record(at("nothing", "quiver-c"),
                       check(syncTo(*v2, "nothing-cached", true), expected2, "quiver-c nothing"));
            }
            for (const char* who : {"rsync", "rsync-c"}) {
                if (!runs_(who))
                    continue;
                if (!installV1())
                    return 1;
                std::vector<std::string> args = {"rsync", "-a"};
                if (std::string(who) == "rsync-c")
                    args.push_back("--checksum");
                args.insert(args.end(), {rsyncV2, out + "/"});
                record(at("update", who), check(timed(args), expected2, who));
                record(at("nothing", who), check(timed(args), expected2, who));
            }
        }
        clean();
        for (const Result& r : results)
            allOk = allOk && !r.failed;

        std::printf("\n%s, %.1f MB (%zu files changed in v2), best of %d runs\n", set.label.c_str(),
                    static_cast<double>(bytes) / 1e6,
                    static_cast<std::size_t>(std::count_if(
                        set.files.begin(), set.files.end(),
                        [&](const File& f) { return changedInV2(set, &f - set.files.data()); })),
                    runs);
        std::printf("  %-8s %-9s %9s %10s %7s %13s   %s\n", "", "", "seconds", "MB/s", "cpu s",
                    "peak RSS MiB", "all runs (s)");
        for (const Result& r : results) {
            std::string all;
            for (double s : r.all)
                all += (all.empty() ? "" : " ") + std::to_string(s).substr(0, 5);
            std::printf("  %-8s %-9s %9.3f %10.1f %7.3f %13.1f   %s%s\n", r.phase.c_str(),
                        r.name.c_str(), r.best.seconds,
                        r.phase == "fresh" && r.best.seconds > 0
                            ? static_cast<double>(bytes) / 1e6 / r.best.seconds
                            : 0.0,
                        r.best.cpuSeconds, static_cast<double>(r.peakKiB) / 1024.0, all.c_str(),
                        r.failed ? "  FAILED" : "");
        }
        // The targets: small files at least as fast as curl's durable
        // install and nearly as fast as plain curl, large ones well ahead of
        // curl, updates well ahead of rsync.
        const double curlTarget = name == "small" ? 0.9 : name == "large" ? 1.2 : 1.0;
        std::printf("  ratios, peer / quiver (above 1: quiver is faster)\n");
        printRatio(results, "fresh", "quiver", "curl", curlTarget);
        printRatio(results, "fresh", "quiver", "curl+sync", name == "small" ? 1.0 : 0.0);
        printRatio(results, "fresh", "quiver", "aria2c", 5.0);
        printRatio(results, "update", "quiver", "rsync", 1.5);
        printRatio(results, "update", "quiver", "rsync-c", 0.0);
        printRatio(results, "nothing", "quiver", "rsync", 1.5);
        printRatio(results, "nothing", "quiver", "rsync-c", 0.0);
        printRatio(results, "update", "quiver-c", "rsync", 0.0);
        printRatio(results, "nothing", "quiver-c", "rsync", 0.0);
        long peakKiB = 0;
        for (const Result& r : results) {
            if (r.name.rfind("quiver", 0) == 0)
                peakKiB = std::max(peakKiB, r.peakKiB);
        }
        std::printf("  peak memory of quiver sync, every phase: %.1f MiB (target <= 32): %s\n",
                    static_cast<double>(peakKiB) / 1024.0,
                    peakKiB <= 32 * 1024 ? "met" : "NOT met");
        std::fflush(stdout);
    }
    if (only.find("scale") != std::string::npos)
        allOk = runScale(dir, quiver) && allOk;
    return allOk ? 0 : 1;
}
