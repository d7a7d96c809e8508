#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "filesystem/resolve_beneath_private.h"

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VELMORA_HAVE_OPENAT2 1
#endif

namespace ostrum::filesystem::detail {
namespace {

// Opens a folder for the *at calls only: O_PATH needs no read permission and
// has no side effect on what it opens.
#ifdef O_PATH
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif
constexpr int kFolderFlags = kFolderAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// O_NOFOLLOW | O_DIRECTORY reports a link in the last place as ENOTDIR on
// Linux (ELOOP elsewhere): tells a link from a file.
int errorOfOpening(int dirfd, const char* name, int error) {
    struct stat st {};
    if (error == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return error;
}

// One component at a time, each below the descriptor of the one before, so
// that every step is taken in the directory the previous one opened.
int walk(int dirfd, const path& rel) {
    int current = -1;  // owned; dirfd itself until the first step
    for (const std::string& name : rel.components) {
        const int base = current < 0 ? dirfd : current;
        int next = -1;
        do {
            next = ::openat(base, name.c_str(), kFolderFlags);
        } while (next < 0 && errno == EINTR);
        if (next < 0) {
            const int error = errorOfOpening(base, name.c_str(), errno);
            if (current >= 0)
                ::close(current);
            errno = error;
            return -1;
        }
        if (current >= 0)
            ::close(current);
        current = next;
    }
    if (current < 0)
        current = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    return current;
}

#ifdef VELMORA_HAVE_OPENAT2
// Set once the kernel has answered ENOSYS: it will not learn openat2 later.
std::atomic<bool> kernelLacksOpenat2{false};

// The whole path in one call; -1 with errno set on failure. The kernel
// answers EAGAIN when a rename elsewhere raced the resolution; a few tries
// get past an occasional one.
int openWithOpenat2(int dirfd, const std::string& text) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // glibc 2.36 has no wrapper for it.
        const long fd = ::syscall(SYS_openat2, dirfd, text.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
    errno = EAGAIN;
    return -1;
}
#endif

}  // namespace

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

int openRoot(const std::string& text) {
    int fd = -1;
    do {
        fd = ::open(text.c_str(), kFolderAccess | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openDirectoryBeneath(int dirfd, const path& rel, [[maybe_unused]] bool walkOnly) {
    if (rel.has_root()) {
        errno = EINVAL;
        return -1;
    }
    for (const std::string& name : rel.components) {
        if (!isPlainName(name)) {
            errno = EINVAL;
            return -1;
        }
    }
#ifdef VELMORA_HAVE_OPENAT2
    if (!walkOnly && !rel.components.empty() && !kernelLacksOpenat2.load()) {
        const int fd = openWithOpenat2(dirfd, rel.toUnixyPath());
        if (fd >= 0)
            return fd;
        if (errno == ENOSYS)
            kernelLacksOpenat2.store(true);
        // ENOTDIR may be a link in the last place, which the walk tells
        // apart; EAGAIN each time: the walk is not disturbed by renames.
        else if (errno != ENOTDIR && errno != EAGAIN)
            return -1;
    }
#endif
    return walk(dirfd, rel);
}

}  // namespace ostrum::filesystem::detail
