// The serial port of the controller box behind one narrow seam: raw 4 Mbaud through
// termios, then 5 Mbaud through the kernel's extended (arbitrary rate) attributes.
#pragma once

// The ioctl the extended speed request goes through; tests put a refusing driver here.
using CtrlSerialIoctl = int (*)(int fd, unsigned long request, void* arg);
void ctrl_serial_set_ioctl(CtrlSerialIoctl io); // nullptr: the kernel's
// Opens path read-write, non-blocking, without becoming its controlling terminal, raw at
// 4 Mbaud; the descriptor, or -1.
int ctrl_serial_open(const char* path);
// Asks for baud through the extended attributes and reads it back: 0, or the errno
// (EINVAL when the speed read back differs).
int ctrl_serial_set_speed(int fd, unsigned baud);
