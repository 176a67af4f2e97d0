// The daemon's figures for a monitoring system: "GET /metrics" in the Prometheus text
// exposition format 0.0.4, read from their owners without changing any of them.
#pragma once
#include <string>

// Registers "GET /metrics" with the transport. Start-up, before the listener.
void metrics_start();

// The exposition text a scrape gets.
std::string metrics_text();
