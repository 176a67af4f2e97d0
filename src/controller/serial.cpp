// The controller's serial port: termios for raw mode, termios2 (BOTHER) for a rate that
// has no B-constant. The two headers clash, so this file includes only the kernel's.
#include "controller/serial.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

int kernel_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

CtrlSerialIoctl io = kernel_ioctl;

// B4000000 of the termios speed table.
constexpr unsigned SPEED_4M = 0010017;

} // namespace

void ctrl_serial_set_ioctl(CtrlSerialIoctl f) { io = f ? f : kernel_ioctl; }

int ctrl_serial_open(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Raw 4 Mbaud through the plain terminal calls: every kernel (and emulator) has those;
    // only the faster rate needs the extended ones.
    struct termios t {};
    if (ioctl(fd, TCGETS, &t) != 0) { // not a terminal
        close(fd);
        return -1;
    }
    // cfmakeraw, spelled out for the kernel's structure.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CRTSCTS | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CLOCAL | CREAD | SPEED_4M | (SPEED_4M << IBSHIFT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ctrl_serial_set_speed(int fd, unsigned baud)
{
    struct termios2 t {};
    if (io(fd, TCGETS2, &t) != 0)
        return errno ? errno : EIO;
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (io(fd, TCSETS2, &t) != 0)
        return errno ? errno : EIO;
    struct termios2 back {};
    if (io(fd, TCGETS2, &back) != 0)
        return errno ? errno : EIO;
    if (back.c_ispeed != baud || back.c_ospeed != baud)
        return EINVAL;
    return 0;
}
