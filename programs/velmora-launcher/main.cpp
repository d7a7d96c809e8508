// velmora-launcher: the bootstrap. Brings the installed components up to date
// through the updater, then runs the launcher core; see app/bootstrap_entry.h.
#include "app/bootstrap_entry.h"

int main(int argc, char** argv) {
    return runBootstrap(argc, argv);
}
