/*
 * Passes the command line to norva_main, then returns 0.
 */
#include "services/startup.h"

int main(int argc, char *argv[]) {
    norva_main(argc, argv);
    return 0;
}
