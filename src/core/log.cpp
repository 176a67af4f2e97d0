// Daemon log: syslog with identity "ruzo", facility daemon; Dutch lines with a module prefix.
#include "core/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex hook_lock;
LogHook hook;
std::atomic<bool> to_syslog{true};

void log_line(int level, const char* fmt, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    // Never the caller's text as a format: it may carry user input.
    if (to_syslog.load(std::memory_order_relaxed))
        syslog(level, "%s", text);
    std::lock_guard<std::mutex> g(hook_lock);
    if (hook)
        hook(level, text);
}
} // namespace

void log_open(bool copy_to_stderr)
{
    openlog("ruzo", LOG_PID | (copy_to_stderr ? LOG_PERROR : 0), LOG_DAEMON);
}

void log_info(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_line(LOG_INFO, fmt, ap);
    va_end(ap);
}

void log_warn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_line(LOG_WARNING, fmt, ap);
    va_end(ap);
}

void log_err(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_line(LOG_ERR, fmt, ap);
    va_end(ap);
}

void log_set_hook(LogHook h)
{
    std::lock_guard<std::mutex> g(hook_lock);
    hook = std::move(h);
}

void log_set_syslog(bool on) { to_syslog.store(on, std::memory_order_relaxed); }
