/*
 * Returns 0 at once and reads neither argument.
 */
#include "core/daemon.h"
int daemon_main(int, char**) { return 0; }
