// velmora-updater: brings the installed components up to date with a progress
// display, then exits with commonMain's result (0 success, 1 failure).
#include "app/updater_entry.h"

int main(int argc, char** argv) {
    return runUpdater(argc, argv);
}
