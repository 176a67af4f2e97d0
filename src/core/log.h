// Daemon log: syslog with identity "ruzo", facility daemon; Dutch lines with a module prefix.
// Tests can observe every line through a capture hook instead of reading syslog.
#pragma once
#include <functional>
#include <string>

// Opens syslog; with copy_to_stderr every line also goes to standard error (fake-board mode).
void log_open(bool copy_to_stderr);

void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// level is a syslog priority (LOG_INFO, LOG_WARNING, LOG_ERR).
using LogHook = std::function<void(int level, const std::string& line)>;

// Installs (or with an empty function removes) a hook that sees every line; for tests.
void log_set_hook(LogHook hook);
// Whether lines go to syslog (default yes); the fuzz targets keep their millions of lines
// out of the host's log.
void log_set_syslog(bool on);
