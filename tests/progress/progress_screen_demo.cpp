// A small program that shows an update's progress on its standard output, for
// tests that look at the screen as a person would. It stops twice and waits
// for a key (or 30 seconds): once at 42% and once after the display ended.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "progress/terminal_progress.h"

namespace {

void waitForKey() {
    termios saved{};
    const bool terminal = tcgetattr(0, &saved) == 0;
    if (terminal) {
        // The key is not echoed: the screen shows only the program's output.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(0, TCSANOW, &quiet);
    }
    pollfd input{0, POLLIN, 0};
    if (poll(&input, 1, 30000) > 0) {
        char key = 0;
        [[maybe_unused]] ssize_t n = read(0, &key, 1);
    }
    if (terminal)
        tcsetattr(0, TCSANOW, &saved);
}

}  // namespace

int main() {
    using ostrum::progress::TerminalProgress;
    TerminalProgress::Options options;
    options.redrawInterval = std::chrono::milliseconds(0);
    TerminalProgress display(options);
    display.setProgress(0);
    display.setTitle("Updating Velmora launcher...");
    display.setStatus("Fetching manifests");
    for (int i = 0; i < 20; ++i)
        display.setProgress(-1);
    display.setStatus("Downloading files");
    for (int half = 0; half <= 84; ++half)
        display.setProgress(half / 2.0);
    waitForKey();
    for (int half = 85; half <= 200; ++half)
        display.setProgress(half / 2.0);
    display.setStatus("Done");
    display.finish();
    std::printf("finished\n");
    std::fflush(stdout);
    waitForKey();
    return 0;
}
