/*
 * Entry point: passes argc and argv to DaemonMain and returns its result.
 */
#include "daemon/daemon_main.h"

int main(int argc, char** argv) {
    return DaemonMain(argc, argv);
}
