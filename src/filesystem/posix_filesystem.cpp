#include "filesystem/posix_filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "filesystem/beneath.h"
#include "filesystem/private_errors.h"
#include "filesystem/resolve_beneath_private.h"
#include "util/strings.h"

namespace ostrum::filesystem {
namespace {

// errno as an error value (lastError). Called right after the failing call,
// before anything else can change errno.
void failWithErrno(std::error_code& ec) {
    ec = lastError();
}

bool isRetryable(int errnum) {
    return errnum == EINTR || errnum == EAGAIN;
}

// The text of `p` as the system calls take it (the Unixy form). The C
// interface ends a path at its first NUL byte, so a path that holds one would
// silently name a shorter, other file: it fails with EINVAL instead.
bool systemPath(const path& p, std::string& text, std::error_code& ec) {
    text = p.toUnixyPath();
    if (text.find('\0') == std::string::npos)
        return true;
    ec = makeError(EINVAL);
    return false;
}

file_type typeOf(mode_t mode) {
    if (S_ISREG(mode))
        return file_type::regular;
    if (S_ISDIR(mode))
        return file_type::directory;
    if (S_ISLNK(mode))
        return file_type::symlink;
    if (S_ISBLK(mode))
        return file_type::block;
    if (S_ISCHR(mode))
        return file_type::character;
    if (S_ISFIFO(mode))
        return file_type::fifo;
    if (S_ISSOCK(mode))
        return file_type::socket;
    return file_type::unknown;
}

// The status that a stat call returning `rc` found in `st`.
file_status statusFrom(int rc, const struct stat& st, std::error_code& ec) {
    if (rc == 0) {
        clearError(ec);
        return {typeOf(st.st_mode), (st.st_mode & S_IXUSR) != 0 ? 1u : 0u};
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        clearError(ec);
        return {file_type::not_found, unknown_perms};
    }
    failWithErrno(ec);
    return {file_type::unknown, unknown_perms};
}

// status and symlink_status, with `stat` or `lstat`.
file_status statusWith(int (*call)(const char*, struct stat*), const path& p, std::error_code& ec) {
    std::string text;
    if (!systemPath(p, text, ec))
        return {file_type::unknown, unknown_perms};
    struct stat st {};
    return statusFrom(call(text.c_str(), &st), st, ec);
}

// An fopen mode as open(2) flags, and the mode fdopen takes for them.
struct OpenMode {
    int flags;
    const char* stdio;
};

// "r", "w" or "a", then any of '+', 'b' (ignored), 'x' (O_EXCL) and 'e'
// (close-on-exec: every file is opened so). Anything else is refused, so a
// mistyped mode never opens a file in an unexpected way.
std::optional<OpenMode> parseMode(const char* mode) {
    if (mode == nullptr)
        return std::nullopt;
    const char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a')
        return std::nullopt;
    bool update = false;
    bool exclusive = false;
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        if (*c == '+')
            update = true;
        else if (*c == 'x')
            exclusive = true;
        else if (*c != 'b' && *c != 'e')
            return std::nullopt;
    }
    const int access = update ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY);
    switch (kind) {
        case 'r':
            return OpenMode{access, update ? "r+" : "r"};
        case 'w':
            return OpenMode{access | O_CREAT | O_TRUNC | (exclusive ? O_EXCL : 0),
                            update ? "w+" : "w"};
        default:
            return OpenMode{access | O_CREAT | O_APPEND | (exclusive ? O_EXCL : 0),
                            update ? "a+" : "a"};
    }
}

// A stream on a descriptor of ours, which it then owns; the descriptor is
// made blocking first. On failure the descriptor is closed.
file_handle adopt(int fd, const char* mode, std::error_code& ec) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failWithErrno(ec);
        ::close(fd);
        return {};
    }
    std::FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) {
        failWithErrno(ec);
        ::close(fd);
        return {};
    }
    clearError(ec);
    return {stream};
}

// open_file in the folder `dirfd` (AT_FDCWD: `text` as it stands), with
// `flags` added to those of `mode`.
file_handle openAt(int dirfd, const std::string& text, const char* mode, int flags,
                   std::error_code& ec) {
    std::optional<OpenMode> how = parseMode(mode);
    if (!how) {
        ec = makeError(EINVAL);
        return {};
    }
    // O_NONBLOCK only for the open itself: a FIFO without a writer opens at
    // once instead of hanging (one without a reader fails with ENXIO), and
    // the reads and writes after it block as usual.
    int fd = -1;
    do {
        fd = ::openat(dirfd, text.c_str(), how->flags | flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                      0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failWithErrno(ec);
        return {};
    }
    return adopt(fd, how->stdio, ec);
}

// At most `max` leading bytes of `name`, never cutting a UTF-8 sequence.
std::string utf8Prefix(const std::string& name, std::size_t max) {
    if (name.size() <= max)
        return name;
    std::size_t end = max;
    while (end > 0 && util::isUtf8Continuation(name[end]))
        --end;
    return name.substr(0, end);
}

// 16 lower-case hexadecimal digits from the system's random source; nothing
// (errno set) when it fails.
std::optional<std::string> randomName() {
    unsigned char bytes[8];
    if (::getentropy(bytes, sizeof bytes) != 0)
        return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Moves every byte from `in` to `out` from their current offsets.
// copy_file_range keeps the bytes in the kernel (and may share blocks on file
// systems that can); where it cannot serve this pair of files (another file
// system on an older kernel, a kernel without it, a pipe or special file) the
// rest is copied through a buffer. False with `ec` set on failure.
bool copyDescriptor(int in, int out, std::error_code& ec) {
    // Large steps: one call per MiB instead of one per page; the kernel caps
    // a single call anyway.
    constexpr std::size_t kKernelStep = std::size_t{1} << 20;
    bool kernel = true;
    while (kernel) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelStep, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            failWithErrno(ec);
            return false;
        }
        kernel = false;
    }
    constexpr std::size_t kBufferSize = std::size_t{128} << 10;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer) {
        ec = makeError(ENOMEM);
        return false;
    }
    while (true) {
        const ssize_t got = ::read(in, buffer.get(), kBufferSize);
        if (got < 0 && isRetryable(errno))
            continue;
        if (got < 0) {
            failWithErrno(ec);
            return false;
        }
        if (got == 0)
            return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && isRetryable(errno))
                continue;
            if (put <= 0) {
                failWithErrno(ec);
                return false;
            }
            done += put;
        }
    }
}

bool fitsOffset(std::uint64_t value) {
    return value <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// Creates a new, empty file named after `target` in the folder `dirfd`
// (`folder` is the text put before the name, "" or ending in '/', for an
// AT_FDCWD `dirfd`): "." + (a prefix of) the target's name + "." + 16 random
// hexadecimal digits + ".tmp", the prefix cut to keep the whole name well
// below NAME_MAX, so that a left-over file tells where it came from. Its
// descriptor (read and write, close-on-exec), with the name in `name`; -1
// with `ec` set on failure.
int createTemporaryAt(int dirfd, const std::string& folder, const std::string& target,
                      std::string& name, std::error_code& ec) {
    const std::string prefix = "." + utf8Prefix(target, 64) + ".";
    // With 64 random bits a collision is as good as impossible; the bound
    // only keeps a broken random source from looping forever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::optional<std::string> random = randomName();
        if (!random) {
            failWithErrno(ec);
            return -1;
        }
        name = prefix + *random + ".tmp";
        const std::string text = folder + name;
        // O_EXCL makes the name ours alone: nothing that exists there, a link
        // included, is opened or followed.
        int fd = -1;
        do {
            fd = ::openat(dirfd, text.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST) {
            failWithErrno(ec);
            return -1;
        }
    }
    ec = makeError(EEXIST);
    return -1;
}

// A directory stream on the folder `text` in `dirfd`; null with `ec` set on
// failure. Not through opendir, which does not promise close-on-exec
// everywhere.
DIR* openStream(int dirfd, const char* text, std::error_code& ec) {
    int fd = -1;
    do {
        fd = ::openat(dirfd, text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        failWithErrno(ec);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    clearError(ec);
    return stream;
}

// Reader over a C directory stream. Owns the stream.
class posix_directory : public base_directory {
  public:
    explicit posix_directory(DIR* stream) : stream_(stream), finished_(stream == nullptr) {}
    ~posix_directory() override {
        if (stream_ != nullptr)
            closedir(stream_);
    }
    posix_directory(const posix_directory&) = delete;
    posix_directory& operator=(const posix_directory&) = delete;

    bool advance(std::error_code& ec, std::string& name) override {
        if (stream_ == nullptr) {
            ec = makeError(EINVAL);
            name.clear();
            return false;
        }
        while (true) {
            errno = 0;
            const dirent* entry = readdir(stream_);
            if (entry == nullptr) {
                if (errno != 0)
                    failWithErrno(ec);
                name.clear();
                finished_ = true;
                last_ = nullptr;
                return false;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            name = entry->d_name;
            type_ = typeOfEntry(entry->d_type);
            last_ = entry->d_name;  // valid until the next readdir
            return true;
        }
    }

    bool finished() const override { return finished_; }
    file_type entry_type() const override { return type_; }
    file_identity identify_entry(std::error_code& ec) const override;

  private:
    static file_type typeOfEntry(unsigned char type) {
        switch (type) {
            case DT_REG:
                return file_type::regular;
            case DT_DIR:
                return file_type::directory;
            case DT_LNK:
                return file_type::symlink;
            case DT_BLK:
                return file_type::block;
            case DT_CHR:
                return file_type::character;
            case DT_FIFO:
                return file_type::fifo;
            case DT_SOCK:
                return file_type::socket;
            default:
                return file_type::unknown;  // DT_UNKNOWN: the file system does not tell
        }
    }

    DIR* stream_;
    bool finished_;
    file_type type_ = file_type::unknown;
    const char* last_ = nullptr;  // name of the entry advance returned last
};

file_identity identityOf(const struct stat& st) {
    file_identity id;
    id.type = typeOf(st.st_mode);
    id.perms = (st.st_mode & S_IXUSR) != 0 ? 1u : 0u;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = id.type == file_type::regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.links = static_cast<std::uint64_t>(st.st_nlink);
    id.owned = st.st_uid == ::geteuid();
    return id;
}

file_identity posix_directory::identify_entry(std::error_code& ec) const {
    if (stream_ == nullptr || last_ == nullptr) {
        ec = makeError(EINVAL);
        return {};
    }
    struct stat st {};
    if (::fstatat(::dirfd(stream_), last_, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failWithErrno(ec);
        return {};
    }
    clearError(ec);
    return identityOf(st);
}

// A descriptor opened for reading content. Owns the descriptor.
class posix_content_reader : public base_content_reader {
  public:
    explicit posix_content_reader(int fd) : fd_(fd) {}
    ~posix_content_reader() override { ::close(fd_); }
    posix_content_reader(const posix_content_reader&) = delete;
    posix_content_reader& operator=(const posix_content_reader&) = delete;

    file_identity identify(std::error_code& ec) override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            failWithErrno(ec);
            return {};
        }
        clearError(ec);
        return identityOf(st);
    }

    std::size_t read(char* buffer, std::size_t max, std::error_code& ec) override {
        while (true) {
            const ssize_t got = ::read(fd_, buffer, max);
            if (got >= 0) {
                clearError(ec);
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                failWithErrno(ec);
                return 0;
            }
        }
    }

  private:
    int fd_;
};

}  // namespace

bool posix_filesystem::exists(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    struct stat st {};
    if (::stat(text.c_str(), &st) == 0) {
        clearError(ec);
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        clearError(ec);
        return false;
    }
    failWithErrno(ec);
    return false;
}

file_status posix_filesystem::status(const path& p, std::error_code& ec) const {
    return statusWith(::stat, p, ec);
}

file_status posix_filesystem::symlink_status(const path& p, std::error_code& ec) const {
    return statusWith(::lstat, p, ec);
}

std::uint64_t posix_filesystem::file_size(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return unknown_size;
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) {
        failWithErrno(ec);
        return unknown_size;
    }
    clearError(ec);
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : unknown_size;
}

path posix_filesystem::read_symlink(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return {};
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) {
        failWithErrno(ec);
        return {};
    }
    // Some links (those of /proc) report size 0.
    std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1024;
    std::string buffer;
    while (true) {
        buffer.resize(size);
        ssize_t n = ::readlink(text.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            failWithErrno(ec);
            return {};
        }
        // A full buffer may hold a cut target: the link grew since lstat.
        if (static_cast<std::size_t>(n) >= buffer.size()) {
            size *= 2;
            continue;
        }
        buffer.resize(static_cast<std::size_t>(n));
        clearError(ec);
        return path::fromUnixyPath(buffer);
    }
}

bool posix_filesystem::is_writable(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    if (::access(text.c_str(), R_OK | W_OK) == 0) {
        clearError(ec);
        return true;
    }
    if (errno == EACCES) {
        clearError(ec);
        return false;
    }
    failWithErrno(ec);
    return false;
}

std::unique_ptr<base_directory> posix_filesystem::open_directory(const path& p,
                                                                 std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return std::make_unique<posix_directory>(nullptr);
    return std::make_unique<posix_directory>(openStream(AT_FDCWD, text.c_str(), ec));
}

space_info posix_filesystem::space(const path& p, std::error_code& ec) const {
    path current = p;
    while (true) {
        file_status st = status(current, ec);
        if (ec)
            return {};
        if (st.type != file_type::not_found || current.components.empty())
            break;
        clearError(ec);
        current = current.parent_path();
    }
    std::string text;
    if (!systemPath(current, text, ec))
        return {};
    struct statvfs vfs {};
    if (::statvfs(text.c_str(), &vfs) != 0) {
        failWithErrno(ec);
        return {};
    }
    clearError(ec);
    // Block counts are in units of the fragment size.
    const std::uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return {true, block * vfs.f_blocks, block * vfs.f_bfree, block * vfs.f_bavail};
}

bool posix_filesystem::resize(const path& p, std::uint64_t size, std::error_code& ec) const {
    scoped_file f(*this, open_file(p, "w", ec));  // "w" empties the file
    if (ec)
        return false;
    if (!f.is_open()) {
        ec = makeError(EINVAL);
        return false;
    }
    std::FILE* stream = f.get().stream;
    if (size > 0) {
        if (!fitsOffset(size - 1)) {
            ec = makeError(EFBIG);
            return false;
        }
        if (::fseeko(stream, static_cast<off_t>(size - 1), SEEK_SET) != 0) {
            failWithErrno(ec);
            return false;
        }
        const char zero = 0;
        while (true) {
            errno = 0;
            if (std::fwrite(&zero, 1, 1, stream) == 1)
                break;
            if (isRetryable(errno)) {
                std::clearerr(stream);
                continue;
            }
            failWithErrno(ec);
            return false;
        }
    }
    // The byte may still sit in the stream's buffer: a failed close is a
    // failed resize.
    return f.close(ec);
}

path posix_filesystem::temp_directory_path(std::error_code& ec) const {
    clearError(ec);
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return path::fromUnixyPath(value);
    }
    return path::fromUnixyPath("/tmp");
}

path posix_filesystem::getcwd(std::error_code& ec) const {
    long limit = ::pathconf(".", _PC_PATH_MAX);
    std::size_t size = limit == -1 ? 1024 : static_cast<std::size_t>(std::min(limit, 10240L));
    while (true) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (buffer == nullptr) {
            ec = makeError(ENOMEM);
            return {};
        }
        if (::getcwd(buffer.get(), size) != nullptr) {
            clearError(ec);
            return path::fromUnixyPath(buffer.get());
        }
        if (errno != ERANGE) {
            failWithErrno(ec);
            return {};
        }
        size *= 2;
    }
}

bool posix_filesystem::chdir(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    if (::chdir(text.c_str()) != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

path posix_filesystem::absolute_path(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return {};
    char* resolved = ::realpath(text.c_str(), nullptr);
    if (resolved == nullptr) {
        failWithErrno(ec);
        return {};
    }
    path result = path::fromUnixyPath(resolved);
    std::free(resolved);
    clearError(ec);
    return result;
}

bool posix_filesystem::mkdir(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    file_status st = symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return false;
    if (st.type == file_type::directory) {
        clearError(ec);
        return true;
    }
    if (::mkdir(text.c_str(), 0775) != 0) {
        failWithErrno(ec);
        // Another process may have made it since the look above: a
        // directory is what was asked for, whoever made it.
        std::error_code again;
        if (ec != std::errc::file_exists || symlink_status(p, again).type != file_type::directory)
            return false;
    }
    clearError(ec);
    return true;
}

bool posix_filesystem::rmdir(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    std::error_code local;
    symlink_status(p, local);
    if (local == std::errc::no_such_file_or_directory) {
        clearError(ec);
        return true;
    }
    if (::rmdir(text.c_str()) != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

bool posix_filesystem::rename(const path& from, const path& to, std::error_code& ec) const {
    std::string source;
    std::string destination;
    if (!systemPath(from, source, ec) || !systemPath(to, destination, ec))
        return false;
    if (std::rename(source.c_str(), destination.c_str()) != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

bool posix_filesystem::symlink(const path& link, const path& target, std::error_code& ec) const {
    std::string target_text;
    std::string link_text;
    if (!systemPath(target, target_text, ec) || !systemPath(link, link_text, ec))
        return false;
    if (::symlink(target_text.c_str(), link_text.c_str()) != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

bool posix_filesystem::set_executable(const path& p, bool executable, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) {
        failWithErrno(ec);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = makeError(EINVAL);
        return false;
    }
    constexpr mode_t kExecute = S_IXUSR | S_IXGRP | S_IXOTH;
    mode_t mode = st.st_mode & 07777;
    const mode_t wanted = executable ? (mode | kExecute) : (mode & ~kExecute);
    // Most files already have the bits asked for (an update sets them on
    // every file it installs): no second system call for those.
    if (wanted == mode) {
        clearError(ec);
        return true;
    }
    if (::chmod(text.c_str(), wanted) != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

file_time posix_filesystem::last_write_time(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return file_time{};
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) {
        failWithErrno(ec);
        return file_time{};
    }
    using std::chrono::microseconds;
    return file_time(microseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                  st.st_mtim.tv_nsec / 1000));
}

file_handle posix_filesystem::open_file(const path& p, const char* mode,
                                        std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return {};
    return openAt(AT_FDCWD, text, mode, 0, ec);
}

void posix_filesystem::copy_contents(file_handle& source, file_handle& target,
                                     std::error_code& ec) const {
    // Neither stream has buffered anything yet, so their descriptors can be
    // used directly.
    copyDescriptor(::fileno(source.stream), ::fileno(target.stream), ec);
}

file_status posix_filesystem::status(file_handle& f, std::error_code& ec) const {
    if (f.stream == nullptr) {
        ec = makeError(EINVAL);
        return {file_type::unknown, unknown_perms};
    }
    struct stat st {};
    if (::fstat(::fileno(f.stream), &st) != 0) {
        failWithErrno(ec);
        return {file_type::unknown, unknown_perms};
    }
    clearError(ec);
    return {typeOf(st.st_mode), (st.st_mode & S_IXUSR) != 0 ? 1u : 0u};
}

temp_file posix_filesystem::create_temp_file(const path& target, std::error_code& ec) const {
    std::string text;
    if (target.components.empty()) {
        ec = makeError(EINVAL);
        return {};
    }
    if (!systemPath(target, text, ec))
        return {};
    // The folder's text, to which the chosen name is appended.
    std::string folder = target.parent_path().toUnixyPath();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::string name;
    const int fd = createTemporaryAt(AT_FDCWD, folder, target.components.back(), name, ec);
    if (fd < 0)
        return {};
    file_handle handle = adopt(fd, "w+b", ec);
    if (handle.stream == nullptr) {
        ::unlink((folder + name).c_str());
        return {};
    }
    path created = target;
    created.components.back() = name;
    return {handle, std::move(created)};
}

// --- Private folders and exclusive files. ---

bool posix_filesystem::make_private_directory(const path& dir, std::error_code& ec) const {
    std::string text;
    if (!systemPath(dir, text, ec))
        return false;
    if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST) {
        failWithErrno(ec);
        return false;
    }
    // Judged through a descriptor of what was opened, so that what is
    // checked is what the name led to: O_NOFOLLOW refuses a link,
    // O_DIRECTORY anything that is not a directory.
    int fd = -1;
    do {
        fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno != ELOOP && errno != ENOTDIR) {
            failWithErrno(ec);
            return false;
        }
        // Refused either way; the name's own kind only says why.
        struct stat own {};
        const bool link = ::lstat(text.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        ec = link ? private_errc::is_link : private_errc::not_a_directory;
        return false;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    if (!statted)
        failWithErrno(ec);
    ::close(fd);
    if (!statted)
        return false;
    if (!S_ISDIR(st.st_mode))
        ec = private_errc::not_a_directory;
    else if (st.st_uid != ::geteuid())
        ec = private_errc::other_owner;
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        ec = private_errc::others_may_write;
    else
        clearError(ec);
    return !ec;
}

file_handle posix_filesystem::create_exclusive(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return {};
    int fd = -1;
    do {
        fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failWithErrno(ec);
        return {};
    }
    file_handle handle = adopt(fd, "wb", ec);
    if (handle.stream == nullptr)
        ::unlink(text.c_str());
    return handle;
}

file_identity posix_filesystem::identify_open_file(file_handle& f, std::error_code& ec) const {
    if (f.stream == nullptr) {
        ec = makeError(EINVAL);
        return {};
    }
    struct stat st {};
    if (::fstat(::fileno(f.stream), &st) != 0) {
        failWithErrno(ec);
        return {};
    }
    clearError(ec);
    return identityOf(st);
}

std::uint64_t posix_filesystem::file_size(file_handle& f, std::error_code& ec) const {
    if (f.stream == nullptr) {
        ec = makeError(EINVAL);
        return unknown_size;
    }
    const off_t position = ::ftello(f.stream);
    if (position < 0 || ::fseeko(f.stream, 0, SEEK_END) != 0) {
        failWithErrno(ec);
        return unknown_size;
    }
    const off_t size = ::ftello(f.stream);
    if (size < 0 || ::fseeko(f.stream, position, SEEK_SET) != 0) {
        failWithErrno(ec);
        return unknown_size;
    }
    return static_cast<std::uint64_t>(size);
}

bool posix_filesystem::close_file(file_handle& f, std::error_code& ec) const {
    if (f.stream == nullptr)
        return true;
    // fclose releases the stream even when it fails, so it is never retried.
    const int result = std::fclose(f.stream);
    f.stream = nullptr;
    if (result != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

bool posix_filesystem::read_file(file_handle& f, std::string& buffer, std::size_t max,
                                 std::error_code& ec) const {
    buffer.resize(max);
    if (f.stream == nullptr) {
        buffer.clear();
        ec = makeError(EINVAL);
        return false;
    }
    std::size_t got = 0;
    while (got < max) {
        const std::size_t n = std::fread(buffer.data() + got, 1, max - got, f.stream);
        got += n;
        if (got == max)
            break;
        if (std::ferror(f.stream) != 0) {
            buffer.resize(got);
            ec = makeError(EIO);
            return false;
        }
        if (std::feof(f.stream) != 0 || n == 0)
            break;
    }
    buffer.resize(got);
    return true;
}

bool posix_filesystem::write_file(file_handle& f, const char* data, std::size_t count,
                                  std::error_code& ec) const {
    if (count == 0)
        return true;
    if (f.stream == nullptr) {
        ec = makeError(EINVAL);
        return false;
    }
    std::size_t written = 0;
    while (written < count) {
        errno = 0;
        written += std::fwrite(data + written, 1, count - written, f.stream);
        if (written == count)
            break;
        if (isRetryable(errno)) {
            std::clearerr(f.stream);
            continue;
        }
        failWithErrno(ec);
        return false;
    }
    return true;
}

bool posix_filesystem::set_file_pointer(file_handle& f, std::uint64_t offset,
                                        std::error_code& ec) const {
    if (f.stream == nullptr || !fitsOffset(offset)) {
        ec = makeError(EINVAL);
        return false;
    }
    if (::fseeko(f.stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        failWithErrno(ec);
        return false;
    }
    return true;
}

bool posix_filesystem::remove_impl(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    if (std::remove(text.c_str()) != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

file_identity posix_filesystem::identify(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) {
        failWithErrno(ec);
        return {};
    }
    clearError(ec);
    return identityOf(st);
}

std::unique_ptr<base_content_reader> posix_filesystem::open_for_reading(const path& p,
                                                                        std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    while (true) {
        const int fd =
            ::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            clearError(ec);
            return std::make_unique<posix_content_reader>(fd);
        }
        if (errno != EINTR) {
            failWithErrno(ec);
            return nullptr;
        }
    }
}

bool posix_filesystem::sync_filesystem(const path& p, std::error_code& ec) const {
    std::string text;
    if (!systemPath(p, text, ec))
        return false;
    int fd = -1;
    do {
        fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failWithErrno(ec);
        return false;
    }
#if defined(__linux__)
    const int rc = ::syncfs(fd);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc != 0) {
        failWithErrno(ec);
        ::close(fd);
        return false;
    }
    ::close(fd);
    clearError(ec);
    return true;
}

// --- Operations beneath a root. ---

namespace {

// True for a plain name (one component); fails with EINVAL otherwise, so
// that no name can reach beyond the folder.
bool checkName(const std::string& name, std::error_code& ec) {
    if (detail::isPlainName(name))
        return true;
    ec = makeError(EINVAL);
    return false;
}

// Whether `name` in `dirfd` is a directory itself (not a link to one).
bool isFolderAt(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A true result with a clear code, or false with errno in `ec`, after a
// system call that returns 0 on success.
bool result(int rc, std::error_code& ec) {
    if (rc != 0) {
        failWithErrno(ec);
        return false;
    }
    clearError(ec);
    return true;
}

// An open folder, reached beneath a root; owns a descriptor of it.
class posix_directory_handle : public base_directory_handle {
  public:
    posix_directory_handle(int fd, path where, posix_filesystem::beneath_resolution how)
        : base_directory_handle(std::move(where)), fd_(fd), how_(how) {}
    ~posix_directory_handle() override { ::close(fd_); }

    file_status status(const std::string& name, std::error_code& ec) const override {
        if (!checkName(name, ec))
            return {};
        struct stat st {};
        return statusFrom(::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st, ec);
    }

    std::unique_ptr<base_directory_handle> open_folder(const path& rel,
                                                       std::error_code& ec) const override {
        const int fd = detail::openDirectoryBeneath(
            fd_, rel, how_ == posix_filesystem::beneath_resolution::descriptor_walk);
        if (fd < 0) {
            failWithErrno(ec);
            return nullptr;
        }
        clearError(ec);
        return std::make_unique<posix_directory_handle>(fd, where() / rel, how_);
    }

    std::unique_ptr<base_directory> list(std::error_code& ec) const override {
        DIR* stream = openStream(fd_, ".", ec);
        if (stream == nullptr)
            return nullptr;
        return std::make_unique<posix_directory>(stream);
    }

    bool remove(const std::string& name, std::error_code& ec) const override {
        if (!checkName(name, ec))
            return false;
        if (::unlinkat(fd_, name.c_str(), 0) == 0) {
            clearError(ec);
            return true;
        }
        // As C remove: an empty directory goes too (Linux says EISDIR, other
        // systems EPERM).
        if ((errno == EISDIR || errno == EPERM) && isFolderAt(fd_, name))
            return result(::unlinkat(fd_, name.c_str(), AT_REMOVEDIR), ec);
        failWithErrno(ec);
        return false;
    }

    bool remove_folder(const std::string& name, std::error_code& ec) const override {
        if (!checkName(name, ec))
            return false;
        if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
            clearError(ec);
            return true;
        }
        failWithErrno(ec);
        return false;
    }

    bool make_folder(const std::string& name, std::error_code& ec) const override {
        if (!checkName(name, ec))
            return false;
        if (::mkdirat(fd_, name.c_str(), 0775) == 0 || (errno == EEXIST && isFolderAt(fd_, name))) {
            clearError(ec);
            return true;
        }
        failWithErrno(ec);
        return false;
    }

    bool make_link(const std::string& name, const path& target,
                   std::error_code& ec) const override {
        std::string text;
        if (!checkName(name, ec) || !systemPath(target, text, ec))
            return false;
        return result(::symlinkat(text.c_str(), fd_, name.c_str()), ec);
    }

    bool set_executable(const std::string& name, bool executable,
                        std::error_code& ec) const override;

    file_handle open_file(const std::string& name, const char* mode,
                          std::error_code& ec) const override {
        if (!checkName(name, ec))
            return {};
        return openAt(fd_, name, mode, O_NOFOLLOW, ec);
    }

    temp_file create_temp_file(const std::string& name, std::error_code& ec) const override {
        if (!checkName(name, ec))
            return {};
        std::string chosen;
        const int fd = createTemporaryAt(fd_, "", name, chosen, ec);
        if (fd < 0)
            return {};
        file_handle handle = adopt(fd, "w+b", ec);
        if (handle.stream == nullptr) {
            ::unlinkat(fd_, chosen.c_str(), 0);
            return {};
        }
        return {handle, entry(chosen)};
    }

    bool rename(const std::string& name, const base_directory_handle& to,
                const std::string& to_name, std::error_code& ec) const override {
        const auto* other = dynamic_cast<const posix_directory_handle*>(&to);
        if (other == nullptr) {
            ec = makeError(EXDEV);
            return false;
        }
        if (!checkName(name, ec) || !checkName(to_name, ec))
            return false;
        return result(::renameat(fd_, name.c_str(), other->fd_, to_name.c_str()), ec);
    }

  private:
    path entry(const std::string& name) const {
        path p = where();
        p.components.push_back(name);
        return p;
    }

    int fd_;
    posix_filesystem::beneath_resolution how_;
};

bool posix_directory_handle::set_executable(const std::string& name, bool executable,
                                            std::error_code& ec) const {
    if (!checkName(name, ec))
        return false;
    // The mode is read and changed on one descriptor of the file, so that
    // what is changed is what was looked at. Opening it for reading neither
    // blocks (O_NONBLOCK) nor follows a link; a file that cannot be read is
    // changed by name, with the link refused.
    int fd = -1;
    do {
        fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const bool byName = fd < 0 && errno == EACCES;
    if (fd < 0 && !byName) {
        // A link is not a regular file.
        ec = makeError(errno == ELOOP ? EINVAL : errno);
        return false;
    }
    struct stat st {};
    const int rc =
        byName ? ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::fstat(fd, &st);
    if (rc != 0 || !S_ISREG(st.st_mode)) {
        if (rc != 0)
            failWithErrno(ec);
        else
            ec = makeError(EINVAL);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    constexpr mode_t kExecute = S_IXUSR | S_IXGRP | S_IXOTH;
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = executable ? (mode | kExecute) : (mode & ~kExecute);
    int changed = 0;
    if (wanted != mode) {
        changed = byName ? ::fchmodat(fd_, name.c_str(), wanted, AT_SYMLINK_NOFOLLOW)
                         : ::fchmod(fd, wanted);
        // fchmodat refuses a link that took the file's place meanwhile.
        if (changed != 0 && errno == EOPNOTSUPP)
            errno = EINVAL;
    }
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    errno = error;
    return result(changed, ec);
}

}  // namespace

std::unique_ptr<base_directory_handle> posix_filesystem::open_beneath(const path& root,
                                                                      const path& rel,
                                                                      std::error_code& ec) const {
    std::string text;
    if (!systemPath(root, text, ec))
        return nullptr;
    // The root as named: it is the caller's own path.
    const int rootfd = detail::openRoot(text.empty() ? "." : text);
    if (rootfd < 0) {
        failWithErrno(ec);
        return nullptr;
    }
    int fd = rootfd;
    if (!rel.components.empty() || rel.has_root()) {
        fd = detail::openDirectoryBeneath(rootfd, rel,
                                          beneath_ == beneath_resolution::descriptor_walk);
        const int error = errno;
        ::close(rootfd);
        if (fd < 0) {
            ec = makeError(error != 0 ? error : EIO);
            return nullptr;
        }
    }
    clearError(ec);
    return std::make_unique<posix_directory_handle>(fd, root / rel, beneath_);
}

}  // namespace ostrum::filesystem
