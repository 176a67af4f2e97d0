/* The least a process of the daemon's shape costs at rest: a main thread on CPU 1 that
 * waits in poll() on a listening socket 2 ms at a time, as the main loop does, and one
 * thread that sleeps 1 ms at a time, as the regulator does. Nothing else. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/socket.h>
#include <time.h>

static void* every_ms(void* arg)
{
    (void)arg;
    const struct timespec ms = {0, 1000000};
    for (;;)
        nanosleep(&ms, NULL);
    return NULL;
}

int main(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, every_ms, NULL) != 0)
        return 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0)
        return 1;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    for (;;)
        poll(&p, 1, 2);
}
