// Logs from static destructors at exit. Usage: log_exit_probe LOG_FILE
// Exits 0 when it got through exit; the test reads LOG_FILE.
#include "filesystem/path.h"
#include "filesystem/posix_filesystem.h"
#include "logging/log.h"

namespace {

struct LogsWhenDestroyed {
    const char* text;
    ~LogsWhenDestroyed() { logging::log(logging::Severity::Info, "probe", 2) << text; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    // Made before the log's state, so destroyed after it: its line is dropped.
    static LogsWhenDestroyed early{"destroyed after the log"};
    ostrum::filesystem::posix_filesystem fs;
    logging::open(fs, ostrum::filesystem::path::fromUnixyPath(argv[1]), false);
    // Made after the log's state and before its first line, so destroyed
    // before the state but after anything the first line sets up.
    static LogsWhenDestroyed late{"destroyed while the log lives"};
    logging::log(logging::Severity::Info, "probe", 1) << "in main";
    return 0;
}
