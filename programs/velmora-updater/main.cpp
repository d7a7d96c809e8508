// velmora-updater: brings the installed components up to date with a progress
// display, then exits with commonMain's result (0 success, 1 failure).
#include "app/updater_entry.h"

int main(int argc, char** argv) {
    // A named object, not the default argument's temporary: GCC 12 takes the
    // temporary's strings for uninitialised once it inlines their destructors.
    const UpdaterOptions options;
    return runUpdater(argc, argv, options);
}
