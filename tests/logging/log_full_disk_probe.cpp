// Logs before, while and after its file system is full. Usage:
// log_full_disk_probe DIR, where DIR is a small file system of its own.
// Writes DIR/log.txt; while the disk is full, DIR/filler takes every free
// block. Exits 0 once it got through exit, 3 when DIR could not be filled.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"

namespace {

// Fills the file system that holds `file` until a write fails with ENOSPC.
bool fill(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string block(4096, 'f');
    for (;;) {
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written < 0) {
            const bool full = errno == ENOSPC;
            ::close(fd);
            return full;
        }
    }
}

void logPhase(const char* phase, int count) {
    // Long enough that the lines written while full outgrow the space left in
    // the log file's last block, so one of them is cut by the full disk.
    const std::string padding(100, 'x');
    for (int i = 0; i < count; ++i)
        logging::log(logging::Severity::Info, "probe", 1) << phase << ' ' << i << ' ' << padding;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    ostrum::filesystem::posix_filesystem fs;
    logging::open(fs, ostrum::filesystem::path::fromUnixyPath(dir + "/log.txt"), false);
    logPhase("before", 5);
    if (!fill(dir + "/filler")) {
        std::perror("filling the file system");
        return 3;
    }
    logPhase("full", 200);
    if (::unlink((dir + "/filler").c_str()) != 0)
        return 3;
    logPhase("after", 5);
    return 0;
}
