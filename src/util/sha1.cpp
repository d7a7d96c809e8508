#include "util/sha1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <istream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/sha1_engine.h"

namespace {

constexpr std::uint32_t kInitialDigest[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                             0xc3d2e1f0u};

// Sequential reads. Large enough that the system-call cost vanishes next to
// hashing, small enough to stay below the allocator's mmap threshold so that
// hashing many files does not map and unmap a buffer each time.
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kSmallestReadBlock = 4096;

// From this size on, a regular file is read by a helper thread while the
// caller hashes: copying out of the page cache costs about a fifth of the
// hashing time, and overlapping hides it. Below it the thread's start-up and
// buffers are not worth it.
constexpr off_t kPipelineThreshold = 8 * 1024 * 1024;
constexpr std::size_t kPipelineSlots = 4;
constexpr std::size_t kPipelineSlotSize = 512 * 1024;

// Closes the descriptor it owns.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// One read(2), retried on EINTR: the byte count, 0 at end of file, or -1
// with errno set.
ssize_t readSome(int fd, unsigned char* into, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Reads `fd` to its end into `sha` through one buffer of `blockSize` bytes.
bool hashSequential(SHA1& sha, int fd, std::size_t blockSize, std::error_code& ec) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[blockSize]);
    for (;;) {
        ssize_t got = readSome(fd, block.get(), blockSize);
        if (got == 0)
            return true;
        if (got < 0) {
            ec = util::lastError();
            return false;
        }
        sha.update(block.get(), static_cast<std::size_t>(got));
    }
}

// Reads `fd` to its end into `sha`, a helper thread filling a ring of slots
// while the calling thread hashes them in order. Both threads are done when
// this returns. Falls back to sequential reads when no thread can be started.
bool hashPipelined(SHA1& sha, int fd, std::error_code& ec) {
    struct Slot {
        std::unique_ptr<unsigned char[]> data{new unsigned char[kPipelineSlotSize]};
        ssize_t size = 0;  // bytes read, 0 at end of file, -1 on error
        int error = 0;
    };
    std::vector<Slot> slots(kPipelineSlots);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t filled = 0;    // slots the reader has handed over; guarded by mutex
    std::uint64_t consumed = 0;  // slots the hasher has given back; guarded by mutex

    auto reader = [&] {
        for (std::uint64_t n = 0;; ++n) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return n - consumed < kPipelineSlots; });
            }
            Slot& slot = slots[n % kPipelineSlots];
            slot.size = readSome(fd, slot.data.get(), kPipelineSlotSize);
            slot.error = slot.size < 0 ? errno : 0;
            {
                std::lock_guard lock(mutex);
                filled = n + 1;
            }
            changed.notify_one();
            if (slot.size <= 0)
                return;
        }
    };
    std::thread thread;
    try {
        thread = std::thread(reader);
    } catch (const std::system_error&) {
        return hashSequential(sha, fd, kReadBlock, ec);
    }

    bool ok = true;
    for (std::uint64_t n = 0;; ++n) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filled > n; });
        }
        const Slot& slot = slots[n % kPipelineSlots];
        if (slot.size <= 0) {
            if (slot.size < 0) {
                ec = util::makeError(slot.error);
                ok = false;
            }
            break;  // the reader has stopped after this slot
        }
        sha.update(slot.data.get(), static_cast<std::size_t>(slot.size));
        {
            std::lock_guard lock(mutex);
            consumed = n + 1;
        }
        changed.notify_one();
    }
    thread.join();
    return ok;
}

// Reads `fd` to its end into `sha` in the way that suits what it is.
bool hashDescriptor(SHA1& sha, int fd, std::error_code& ec) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (info.st_size >= kPipelineThreshold)
            return hashPipelined(sha, fd, ec);
        // A small file needs no large buffer; st_size may be 0 for files
        // whose size is not known in advance, which still read to their end.
        auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
        return hashSequential(sha, fd, std::clamp(size + 1, kSmallestReadBlock, kReadBlock), ec);
    }
    return hashSequential(sha, fd, kReadBlock, ec);
}

}  // namespace

SHA1::SHA1() {
    reset();
}

void SHA1::reset() {
    std::memcpy(digest_, kInitialDigest, sizeof digest_);
    bufferSize_ = 0;
    transforms_ = 0;
}

void SHA1::compressBlocks(const unsigned char* blocks, std::size_t count) {
    util::sha1_engine::compress(digest_, blocks, count);
    transforms_ += count;
}

void SHA1::update(const std::string& text) {
    update(text.data(), text.size());
}

void SHA1::update(const void* data, std::size_t length) {
    if (data == nullptr || length == 0)
        return;
    auto* bytes = static_cast<const unsigned char*>(data);
    if (bufferSize_ > 0) {
        std::size_t take = std::min(sizeof buffer_ - bufferSize_, length);
        std::memcpy(buffer_ + bufferSize_, bytes, take);
        bufferSize_ += take;
        bytes += take;
        length -= take;
        if (bufferSize_ < sizeof buffer_)
            return;
        compressBlocks(buffer_, 1);
        bufferSize_ = 0;
    }
    if (std::size_t blocks = length / 64; blocks > 0) {
        compressBlocks(bytes, blocks);
        bytes += blocks * 64;
        length -= blocks * 64;
    }
    std::memcpy(buffer_, bytes, length);
    bufferSize_ = length;
}

void SHA1::update(std::istream& in) {
    char chunk[16 * 1024];
    while (in) {
        in.read(chunk, sizeof chunk);
        update(chunk, static_cast<std::size_t>(in.gcount()));
    }
}

bool SHA1::update_fd(int fd, std::error_code& ec) {
    ec.clear();
    return hashDescriptor(*this, fd, ec);
}

std::string SHA1::final() {
    const std::uint64_t bits = (transforms_ * 64 + bufferSize_) * 8;

    // The message ends with the byte 0x80, zeros, and the bit length in the
    // last 8 bytes: one block when that fits after the buffered bytes, two
    // when 56 or more bytes were buffered.
    unsigned char tail[128] = {};
    std::memcpy(tail, buffer_, bufferSize_);
    tail[bufferSize_] = 0x80;
    const std::size_t tailSize = bufferSize_ + 1 > 56 ? 128 : 64;
    for (int i = 0; i < 8; ++i) {
        tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    util::sha1_engine::compress(digest_, tail, tailSize / 64);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(40, '0');
    for (int word = 0; word < 5; ++word) {
        for (int nibble = 0; nibble < 8; ++nibble) {
            hex[word * 8 + nibble] = kHex[(digest_[word] >> (28 - 4 * nibble)) & 0xf];
        }
    }
    reset();
    return hex;
}

std::string SHA1::from_stream(std::istream& in) {
    SHA1 sha;
    sha.update(in);
    return sha.final();
}

std::string SHA1::from_string(const std::string& text) {
    SHA1 sha;
    sha.update(text);
    return sha.final();
}

std::string SHA1::from_file(const std::string& path) {
    std::error_code ec;
    std::string digest = from_file(path, ec);
    return ec ? SHA1().final() : digest;
}

std::string SHA1::from_file(const std::string& path, std::error_code& ec) {
    ec.clear();
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        ec = util::lastError();
        return {};
    }
    struct stat info {};
    if (::fstat(file.fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    SHA1 sha;
    if (!hashDescriptor(sha, file.fd, ec))
        return {};
    return sha.final();
}

std::string sha1(const std::string& text) {
    return SHA1::from_string(text);
}
