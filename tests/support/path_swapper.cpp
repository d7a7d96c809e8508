/*
 * The constructor maps one block of shared memory and forks. The child then loops over the
 * exchange, a look at the clock and a sleep, while the parent keeps the child's pid. stop() raises
 * the flag in the shared block, reaps the child and copies its count, and the destructor calls it
 * before unmapping.
 */
#include "support/path_swapper.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace velmora::testing {

PathSwapper::PathSwapper(const std::string& a, const std::string& b,
                         std::chrono::microseconds pause, std::chrono::seconds limit) {
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    shared_ = new (memory) Shared;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0)
        return;

    // The child: system calls only, since the test process may have threads
    // whose locks were copied in whatever state they were.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no death signal any more; the changed
    // parent pid gives that case away.
    if (::getppid() != parent)
        ::_exit(0);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = static_cast<long long>(now.tv_sec) + limit.count();
    // 20 microseconds become 20000 ns. The pause must stay below one second, because nanosleep
    // rejects a tv_nsec of 1000000000 or more.
    const timespec nap{0, static_cast<long>(pause.count()) * 1000};
    while (!shared_->stop.load()) {
        // glibc 2.36 has no renameat2 wrapper everywhere; the system call is
        // the same.
        if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) ==
            0)
            shared_->swaps.fetch_add(1);
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec >= end)
            break;
        ::nanosleep(&nap, nullptr);
    }
    ::_exit(0);
}

PathSwapper::~PathSwapper() {
    stop();
    if (shared_ != nullptr) {
        shared_->~Shared();
        ::munmap(shared_, sizeof(Shared));
    }
}

std::uint64_t PathSwapper::stop() {
    if (pid_ > 0) {
        shared_->stop.store(true);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Later calls skip the wait and return the saved count.
        pid_ = -1;
        swaps_ = shared_->swaps.load();
    }
    return swaps_;
}

}  // namespace velmora::testing
