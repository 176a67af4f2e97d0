"""Test ports for a process that cannot take the locks itself (Node has no flock; a shell
script neither): takes N consecutive ports (default 1) as reserve_test_ports() of
test_support.cpp does, prints the first and holds them until stdin reaches EOF, which comes
when the process holding the pipe's other end ends, however it ends. FIRST: the port to try
first instead of a random one.

Usage: hold_port.py [N [FIRST]]; exits 1 when no port is free."""
import fcntl
import os
import random
import socket
import sys

LOCK_DIR = "/tmp/ruzo-test-ports"
POOL = 1024


def pool():
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(w) for w in f.read().split())
    except (OSError, ValueError):
        pass
    if low - 20000 >= POOL:
        return 20000, POOL
    if 65535 - high >= POOL:
        return high + 1, POOL
    return 0, 0


def bindable(kind, port):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def lock(port):
    fd = os.open(os.path.join(LOCK_DIR, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if bindable(socket.SOCK_STREAM, port) and bindable(socket.SOCK_DGRAM, port):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    first, count = pool()
    if n < 1 or count < n:
        sys.exit(f"no room for {n} test port(s) beside the ephemeral range")
    os.makedirs(LOCK_DIR, 0o777, exist_ok=True)
    start = int(sys.argv[2]) - first if len(sys.argv) > 2 else random.randrange(count)
    for tried in range(count):
        base = first + (start + tried) % (count - n + 1)
        fds = []
        for port in range(base, base + n):
            fd = lock(port)
            if fd is None:
                break
            fds.append(fd)
        if len(fds) == n:
            print(base, flush=True)
            sys.stdin.buffer.read()
            return
        for fd in fds:
            os.close(fd)
    sys.exit(f"no free test port in {first}..{first + count - 1} (locks in {LOCK_DIR})")


main()
