#include <unistd.h>

#include <cstdio>

#include "app/daemon.h"

int main(int argc, char** argv)
{
    int rc = daemon_main(argc, argv);
    // Worker threads live for the process and are never joined: end it here, before
    // static destructors tear down objects those threads may still be waiting on.
    fflush(nullptr);
    _exit(rc);
}
