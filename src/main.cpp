/*
 * Passes the command line to daemon_main, whose result becomes the exit status.
 */
#include "core/daemon.h"

int main(int argc, char** argv) { return daemon_main(argc, argv); }
