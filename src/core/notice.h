// User notices: one short English sentence to syslog, to every web page and to every
// REST WebSocket client that subscribed to notices. Main thread only.
#pragma once

void notice(bool bad, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Where notices go beyond syslog (the web pages and the REST channel); app connects it.
using NoticeSink = void (*)(bool bad, const char* text);
void notice_set_sink(NoticeSink sink);

// A number in Dutch notation for notices: "." between thousands, "," before decimals.
// The text lives in a ring of 8 buffers, so one notice can use up to 8 of them.
const char* number_nl(int decimals, double x);
