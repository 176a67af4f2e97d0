// User notices: one short English sentence to syslog, to every web page and to every
// REST WebSocket client that subscribed to notices.
#include "core/notice.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"

void notice(bool bad, const char* fmt, ...)
{
    char text[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (bad)
        log_warn("%s", text);
    else
        log_info("%s", text);
}
