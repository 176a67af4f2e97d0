// What the daemon announces on the LAN: one Avahi service file for the page and one per RTSP
// stream in host_paths().avahi_services, written when they change and taken away at stop.
#pragma once
#include <optional>
#include <string>
#include <vector>

// The ports the services are reached on; no rtsp_port while the RTSP server does not run.
struct DiscoveryPorts {
    int http_port = 0;
    std::optional<int> rtsp_port;
};

// Writes the service files these ports give (each atomically, and only when its content
// differs from the file there) and removes those of ours they no longer give; 0, or -1 when
// a file could not be written or removed (logged). Avahi puts its own host name in place of
// the "%h" of the names, so a host name change needs no new file.
int discovery_publish(const DiscoveryPorts& ports);
// Removes every service file of ours, for the stop sequence.
void discovery_withdraw();

// One DNS-SD service as an Avahi service file: name ("%h" stands for the host name), type
// such as "_http._tcp", port and TXT records ("key=value").
struct DiscoveryService {
    std::string name;
    std::string type;
    int port = 0;
    std::vector<std::string> txt;
};
// The file's text; every text XML-escaped, control bytes left out.
std::string discovery_service_xml(const DiscoveryService& service);
