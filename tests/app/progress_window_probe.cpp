// A program that shows an update in a ProgressWindow and then fails, for the
// test that the dialog does not outlive it. It prints the dialog's process
// id, waits until its standard input ends, and exits with status 1.
#include <unistd.h>

#include <cstdio>

#include "app/progress_window.h"

int main() {
    // Standard output carries the process id only.
    ProgressWindow::Options options;
    options.terminal.fd = 2;
    ProgressWindow window(options);
    window.show();
    window.setProgress(0);
    window.setTitle("Updating Velmora launcher...");
    window.setStatus("Downloading files");
    window.setIndeterminate(false);
    window.setProgress(30);
    std::printf("%d\n", static_cast<int>(window.dialogPid()));
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    window.setStatus("Update failed");
    return 1;
}
