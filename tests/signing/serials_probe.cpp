// Records one accepted serial the way the launcher does, for the race test
// of the record: serials_probe FILE PATH SERIAL [WAIT_MS]. Exit status 0
// when it was recorded, 1 otherwise (the reason on standard error).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "signing/accepted_serials.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5)
        return 2;
    const std::chrono::milliseconds wait =
        argc == 5 ? std::chrono::milliseconds(std::strtoll(argv[4], nullptr, 10))
                  : signing::kAcceptedSerialsLockWait;
    const ostrum::filesystem::path file = ostrum::filesystem::path::fromUnixyPath(argv[1]);
    const ostrum::filesystem::posix_filesystem fs;
    std::string error;
    std::optional<signing::AcceptedSerialsLock> lock =
        signing::AcceptedSerialsLock::acquire(file, error, wait);
    if (!lock || !signing::recordAcceptedSerial(fs, file, argv[2],
                                                std::strtoull(argv[3], nullptr, 10), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
