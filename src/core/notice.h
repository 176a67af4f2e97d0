// User notices: one short English sentence to syslog, to every web page and to every
// REST WebSocket client that subscribed to notices. Main thread only.
#pragma once

void notice(bool bad, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
