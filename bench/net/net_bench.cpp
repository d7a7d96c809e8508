// Download throughput and peak memory of NetQueue beside the curl tool, both
// fetching the same files from nginx on 127.0.0.1 in the same run.
//
// Usage: net_bench [DIR] [RUNS] [CONTENDERS]
// The files are made in DIR (default: a temporary folder, removed at the
// end): set (a) 5,000 files of 1 to 64 KiB, set (b) 8 files of 128 MiB,
// pseudo-random with a fixed seed. nginx (4 workers, sendfile) serves them.
//
// Contenders, each a child process of its own, taking turns RUNS times (3 by
// default); the best run counts:
//   queue   this program again (--queue), fetching every file through one
//           NetQueue with a handler that hashes the body (SHA1::update) and
//           writes it to a file through a writer thread with a bounded
//           amount of data in flight (see HashToFile), as the download
//           handler does; the log goes to a file, as in production
//   curl    curl --parallel --parallel-max 6, writing the same files
//   floor   the same curl run writing to /dev/null (what transfers alone cost)
//   handler this program again (--handler), fetching every file through one
//           NetQueue with the download handler of updates, which checks
//           every file against its SHA-1
// Time is the child's wall time from start to exit; memory its peak resident
// size (getrusage of the child). Every written file is checked against the
// SHA-1 of its source after the run, and the queue's in-flight digests must
// match too, or the benchmark fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"
#include "net/net_queue.h"
#include "quiver/download.h"
#include "support/nginx_server.h"
#include "util/sha1.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSmallCount = 5000;
constexpr std::size_t kSmallMin = 1024;
constexpr std::size_t kSmallMax = 64 * 1024;
constexpr int kLargeCount = 8;
constexpr std::size_t kLargeSize = std::size_t{128} << 20;
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

struct File {
    std::string name;  // below the served folder, "small/00042.bin"
    std::uint64_t size = 0;
    std::string sha1;
};

// Writes `size` pseudo-random bytes; returns their SHA-1, or "" on failure.
std::string writeRandom(const std::string& path, std::uint64_t size, std::uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return {};
    SHA1 sha;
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
        sha.update(chunk.data(), count);
        ok = ::write(fd, chunk.data(), count) == static_cast<ssize_t>(count);
        written += count;
    }
    ok = ::close(fd) == 0 && ok;
    return ok ? sha.final() : std::string();
}

// ---------------------------------------------------------------------------
// The queue contender (child process)

// The handler is the pattern the download handler follows. Everything it
// does in write() and finish() runs on the queue's one worker thread, so the
// cost per byte there bounds a large download: receiving, SHA-1 and writing
// to the page cache each cost about as much as the others. The writes
// therefore go to one FileWriter thread per run, while the worker goes on
// receiving and hashing:
// - a body is gathered into blocks of kBlockSize (one copy, far cheaper than
//   the write it lets proceed elsewhere) and each full block is queued for
//   the writer;
// - a transfer has at most kMaxPending blocks queued or being written: the
//   worker waits for the writer beyond that, so memory stays at about
//   (kMaxPending + 1) * kBlockSize per running transfer whatever the file
//   size (blocks are reused, never returned to the allocator);
// - finish() queues the last block and waits until that transfer's blocks
//   are written (bounded by the cap) before it answers, so a failed write
//   still fails the request; a body that fits one block (the small files) is
//   written by the worker itself in finish, with no hand-over at all;
// - after a failed write the transfer's next piece is refused, which ends it.

constexpr std::size_t kBlockSize = std::size_t{512} << 10;
constexpr int kMaxPending = 4;

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One thread writing queued blocks, in order per file. Thread-safe.
class FileWriter {
  public:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    // One file's writes. Guarded by the writer's mutex once blocks are queued.
    struct Sink {
        int fd = -1;
        int pending = 0;
        bool failed = false;
    };

    FileWriter() : thread_([this] { run(); }) {}
    ~FileWriter() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // An empty block of kBlockSize, reused when one is free.
    Block take() {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return Block{std::make_unique<char[]>(kBlockSize), 0};
        Block block = std::move(free_.back());
        free_.pop_back();
        return block;
    }
    void give(Block block) {
        block.size = 0;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
    }

    // Queues `block` for `sink`, first waiting while kMaxPending of its
    // blocks are queued. False (and the block kept for reuse) once a write
    // of the sink has failed.
    bool submit(Sink& sink, Block block) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return sink.pending < kMaxPending || sink.failed; });
        if (sink.failed) {
            block.size = 0;
            free_.push_back(std::move(block));
            return false;
        }
        ++sink.pending;
        jobs_.push_back({&sink, std::move(block)});
        wake_.notify_one();
        return true;
    }

    // Waits until every block of `sink` is written; true when all were.
    bool drain(Sink& sink) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return sink.pending == 0; });
        return !sink.failed;
    }

  private:
    struct Job {
        Sink* sink;
        Block block;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            const bool skip = job.sink->failed;
            const int fd = job.sink->fd;
            lock.unlock();
            const bool ok = skip || writeAll(fd, job.block.data.get(), job.block.size);
            lock.lock();
            job.sink->failed = job.sink->failed || !ok;
            --job.sink->pending;
            job.block.size = 0;
            free_.push_back(std::move(job.block));
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // jobs queued, or stop
    std::condition_variable done_;  // a block written
    std::deque<Job> jobs_;
    std::vector<Block> free_;
    bool stop_ = false;
    std::thread thread_;
};

// Hashes the body as it arrives and writes it to `path` through `writer`,
// as described above. The file is opened at the first byte and closed in
// finish, so that only running transfers hold a descriptor and blocks.
class HashToFile : public ostrum::net::NetHandler {
  public:
    HashToFile(std::string path, FileWriter& writer) : path_(std::move(path)), writer_(writer) {}
    ~HashToFile() override {
        if (sink_.fd >= 0) {
            writer_.drain(sink_);
            ::close(sink_.fd);
        }
    }

    bool write(ostrum::net::NetRequest*, const char* data, unsigned long size) override {
        sha_.update(data, size);
        if (sink_.fd < 0 && !open())
            return true;
        while (size > 0) {
            if (!block_.data)
                block_ = writer_.take();
            const std::size_t take = std::min<std::size_t>(size, kBlockSize - block_.size);
            std::memcpy(block_.data.get() + block_.size, data, take);
            block_.size += take;
            data += take;
            size -= take;
            if (block_.size == kBlockSize) {
                submitted_ = true;
                if (!writer_.submit(sink_, std::move(block_)))
                    return true;
                block_ = {};
            }
        }
        return false;
    }

    std::int32_t finish(ostrum::net::NetRequest* request) override {
        bool ok = sink_.fd >= 0 || open();
        if (ok && block_.size > 0) {
            if (submitted_)
                ok = writer_.submit(sink_, std::move(block_));
            else
                ok = writeAll(sink_.fd, block_.data.get(), block_.size);
        }
        if (block_.data)
            writer_.give(std::move(block_));
        block_ = {};
        if (sink_.fd >= 0) {
            ok = writer_.drain(sink_) && ok;
            ok = ::close(sink_.fd) == 0 && ok;
        }
        sink_ = {};
        submitted_ = false;
        digest = sha_.final();
        if (!ok)
            return 1;
        return NetHandler::finish(request);
    }

    std::string digest;

  private:
    bool open() {
        sink_.fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return sink_.fd >= 0;
    }

    std::string path_;
    FileWriter& writer_;
    FileWriter::Sink sink_;
    FileWriter::Block block_;  // being filled; empty until the first byte
    bool submitted_ = false;   // a block of this body went to the writer
    SHA1 sha_;
};

// Reads "url\toutput\tsha1" lines and fetches them all through one NetQueue
// with the download handler of updates (quiver::make_download_operation,
// raw, checked against the SHA-1).
int runHandler(const std::string& listFile, const std::string& logFile) {
    ostrum::filesystem::posix_filesystem files;
    logging::open(files, ostrum::filesystem::path::fromUnixyPath(logFile), false);
    if (!ostrum::net::initialize())
        return 2;
    std::vector<std::shared_ptr<ostrum::net::NetRequest>> requests;
    std::vector<std::future<void>> done;
    std::ifstream list(listFile);
    for (std::string line; std::getline(list, line);) {
        const std::size_t tab = line.find('\t');
        const std::size_t tab2 = line.find('\t', tab + 1);
        quiver::download_operation op;
        op.compression = quiver::CompressionType::Raw;
        op.url = line.substr(0, tab);
        op.stagingFile =
            ostrum::filesystem::path::fromUnixyPath(line.substr(tab + 1, tab2 - tab - 1));
        op.contentSha1 = line.substr(tab2 + 1);
        // The bench's own files: no size to hold them to.
        op.size = std::numeric_limits<std::uint64_t>::max();
        requests.push_back(quiver::make_download_operation(op, 0, nullptr, false));
        done.push_back(requests.back()->completion.get_future());
    }
    int failed = 0;
    {
        ostrum::net::NetQueue queue("net_bench/1.0");
        for (const auto& request : requests)
            queue.queue_action(request);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            done[i].wait();
            failed += requests[i]->result != 1;
        }
    }
    if (failed)
        std::fprintf(stderr, "handler: %d requests failed\n", failed);
    return failed ? 1 : 0;
}

// Reads "url\toutput" lines, fetches them all, writes "sha1\toutput" lines.
int runQueue(const std::string& listFile, const std::string& digestFile,
             const std::string& logFile) {
    ostrum::filesystem::posix_filesystem files;
    logging::open(files, ostrum::filesystem::path::fromUnixyPath(logFile), false);
    if (!ostrum::net::initialize())
        return 2;
    struct Job {
        std::shared_ptr<ostrum::net::NetRequest> request;
        std::shared_ptr<HashToFile> handler;
        std::future<void> done;
        std::string output;
    };
    std::vector<Job> jobs;
    // Outlives the queue and every handler's writes.
    FileWriter writer;
    std::ifstream list(listFile);
    for (std::string line; std::getline(list, line);) {
        const std::size_t tab = line.find('\t');
        Job job;
        job.output = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        job.request = std::make_shared<ostrum::net::NetRequest>(line.substr(0, tab));
        job.handler = std::make_shared<HashToFile>(job.output, writer);
        job.request->setHandler(job.handler);
        job.done = job.request->completion.get_future();
        jobs.push_back(std::move(job));
    }
    int failed = 0;
    {
        ostrum::net::NetQueue queue("net_bench/1.0");
        for (Job& job : jobs)
            queue.queue_action(job.request);
        for (Job& job : jobs) {
            job.done.wait();
            failed += job.request->result != 1;
        }
    }
    std::ofstream digests(digestFile);
    for (const Job& job : jobs)
        digests << job.handler->digest << '\t' << job.output << '\n';
    if (failed)
        std::fprintf(stderr, "queue: %d requests failed\n", failed);
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The driver

struct Measure {
    double seconds = 0;
    long maxRssKiB = 0;
    bool ok = false;
};

Measure runChild(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Measure m;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return m;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.maxRssKiB = usage.ru_maxrss;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

bool verify(const std::vector<File>& set, const std::string& outDir, const std::string& digests) {
    std::map<std::string, std::string> inFlight;
    if (!digests.empty()) {
        std::ifstream in(digests);
        for (std::string line; std::getline(in, line);) {
            const std::size_t tab = line.find('\t');
            inFlight[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    for (const File& f : set) {
        const std::string out = outDir + "/" + fs::path(f.name).filename().string();
        if (SHA1::from_file(out) != f.sha1) {
            std::fprintf(stderr, "wrong content in %s\n", out.c_str());
            return false;
        }
        if (!digests.empty() && inFlight[out] != f.sha1) {
            std::fprintf(stderr, "wrong in-flight digest of %s\n", out.c_str());
            return false;
        }
    }
    return true;
}

struct Contender {
    const char* name;
    Measure best;
    std::vector<double> all;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--queue")
        return runQueue(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::string(argv[1]) == "--handler")
        return runHandler(argv[2], argv[3]);

    const bool ownDir = argc < 2;
    const std::string base =
        ownDir ? (fs::temp_directory_path() / ("net_bench-" + std::to_string(::getpid()))).string()
               : argv[1];
    const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
    // Optional: the contenders to run, such as "curl,handler".
    const std::string only = argc >= 4 ? argv[3] : "";
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string curl = "/usr/bin/curl";
    if (::access(curl.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "curl is not installed\n");
        return 1;
    }
    fs::create_directories(base + "/serve/small");
    fs::create_directories(base + "/serve/large");

    std::printf("making the files in %s ...\n", base.c_str());
    std::fflush(stdout);
    std::vector<File> small, large;
    std::mt19937_64 sizes(42);
    for (int i = 0; i < kSmallCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "small/%05d.bin", i);
        File f{name, kSmallMin + sizes() % (kSmallMax - kSmallMin + 1), ""};
        f.sha1 = writeRandom(base + "/serve/" + f.name, f.size, 1000 + i);
        small.push_back(f);
    }
    for (int i = 0; i < kLargeCount; ++i) {
        File f{"large/" + std::to_string(i) + ".bin", kLargeSize, ""};
        const std::string path = base + "/serve/" + f.name;
        // Reused when a previous run left it there.
        f.sha1 = fs::exists(path) && fs::file_size(path) == kLargeSize
                     ? SHA1::from_file(path)
                     : writeRandom(path, f.size, i);
        large.push_back(f);
    }
    for (const auto* set : {&small, &large}) {
        for (const File& f : *set) {
            if (f.sha1.empty()) {
                std::fprintf(stderr, "cannot write the files\n");
                return 1;
            }
        }
    }

    velmora::testing::NginxServer nginx(
        {.root = base + "/serve", .workerProcesses = 4, .accessLog = false, .serverConfig = ""});
    if (!nginx.running()) {
        std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
        return 1;
    }

    bool allOk = true;
    for (const auto& [label, set] : {std::pair{"(a) 5,000 files of 1-64 KiB", &small},
                                     std::pair{"(b) 8 files of 128 MiB", &large}}) {
        std::uint64_t bytes = 0;
        const std::string out = base + "/out";
        const std::string list = base + "/list.txt", config = base + "/curl.cfg",
                          discard = base + "/discard.cfg", digests = base + "/digests.txt";
        {
            std::ofstream l(list), c(config), d(discard);
            for (const File& f : *set) {
                const std::string url = nginx.url("/" + f.name);
                const std::string file = out + "/" + fs::path(f.name).filename().string();
                l << url << '\t' << file << '\t' << f.sha1 << '\n';
                c << "url = \"" << url << "\"\noutput = \"" << file << "\"\n";
                d << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
                bytes += f.size;
            }
        }
        Contender contenders[] = {
            {"queue", {}, {}}, {"curl", {}, {}}, {"floor", {}, {}}, {"handler", {}, {}}};
        for (int run = 0; run < runs; ++run) {
            for (Contender& c : contenders) {
                if (!only.empty() && only.find(c.name) == std::string::npos)
                    continue;
                fs::remove_all(out);
                fs::create_directories(out);
                const std::string name = c.name;
                Measure m;
                if (name == "queue") {
                    m = runChild({self, "--queue", list, digests, base + "/queue-log.txt"});
                    m.ok = m.ok && verify(*set, out, digests);
                } else if (name == "handler") {
                    m = runChild({self, "--handler", list, base + "/handler-log.txt"});
                    m.ok = m.ok && verify(*set, out, "");
                } else {
                    const std::string& cfg = name == "curl" ? config : discard;
                    m = runChild({curl, "--silent", "--show-error", "--fail", "--parallel",
                                  "--parallel-max", "6", "--no-progress-meter", "--config", cfg});
                    m.ok = m.ok && (name == "floor" || verify(*set, out, ""));
                }
                if (!m.ok) {
                    std::fprintf(stderr, "%s failed on %s\n", c.name, label);
                    allOk = false;
                }
                c.all.push_back(m.seconds);
                if (c.best.seconds == 0 || m.seconds < c.best.seconds)
                    c.best = m;
            }
        }
        fs::remove_all(out);

        const double mb = static_cast<double>(bytes) / 1e6;
        std::printf("\n%s, %.1f MB, best of %d runs\n", label, mb, runs);
        std::printf("  %-6s %9s %11s %10s %12s   %s\n", "", "seconds", "files/s", "MB/s",
                    "peak RSS MiB", "all runs (s)");
        for (const Contender& c : contenders) {
            std::string all;
            for (double s : c.all)
                all += (all.empty() ? "" : " ") + std::to_string(s).substr(0, 5);
            std::printf("  %-6s %9.3f %11.0f %10.1f %12.1f   %s\n", c.name, c.best.seconds,
                        static_cast<double>(set->size()) / c.best.seconds, mb / c.best.seconds,
                        static_cast<double>(c.best.maxRssKiB) / 1024.0, all.c_str());
        }
        std::printf("  curl time / queue time: %.2f   (floor / queue: %.2f)\n",
                    contenders[1].best.seconds / contenders[0].best.seconds,
                    contenders[2].best.seconds / contenders[0].best.seconds);
        std::printf("  curl time / handler time: %.2f\n",
                    contenders[1].best.seconds / contenders[3].best.seconds);
        std::fflush(stdout);
    }

    if (ownDir)
        fs::remove_all(base);
    return allOk ? 0 : 1;
}
