// What the daemon announces on the LAN: one Avahi service file for the page and one per RTSP
// stream in host_paths().avahi_services, written when they change and taken away at stop.
#include "system/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fd.h"
#include "core/log.h"
#include "system/host.h"

namespace {

// Avahi reads every "*.service" file of its directory and follows changes there itself, so
// a file renamed into place is announced and a removed one withdrawn without telling it.
constexpr const char* PAGE_FILE = "ruzo-http.service";
constexpr const char* STREAM_FILE = "ruzo-rtsp.service";
constexpr const char* SOUND_FILE = "ruzo-rtsp-audio.service";
// Ours are read back to compare; anything larger is not one of them.
constexpr size_t FILE_MAX = 4096;

struct Wanted {
    const char* file;
    std::optional<DiscoveryService> service; // nothing: the file must not be there
};

// The page at its root, and of the RTSP paths the two a player should be offered: "/" is
// picture and sound in the format the settings chose, "/audio" the sound alone (to listen
// to a repeater). "/video" is left out (a player mutes the sound itself), and so is
// "/mjpeg": a client of it turns the stream into JPEG for every viewer and drops those
// who play the raw picture.
std::vector<Wanted> wanted(const DiscoveryPorts& ports)
{
    std::vector<Wanted> w;
    w.push_back({PAGE_FILE, DiscoveryService{"%h", "_http._tcp", ports.http_port, {"path=/"}}});
    std::optional<DiscoveryService> stream, sound;
    if (ports.rtsp_port) {
        stream = DiscoveryService{"%h", "_rtsp._tcp", *ports.rtsp_port, {"path=/"}};
        sound = DiscoveryService{"%h sound", "_rtsp._tcp", *ports.rtsp_port, {"path=/audio"}};
    }
    w.push_back({STREAM_FILE, stream});
    w.push_back({SOUND_FILE, sound});
    return w;
}

void append_escaped(std::string& out, const std::string& text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 has no way to write most control characters, and a line end would
            // become part of the name or record.
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
                out += c;
        }
    }
}

std::optional<std::string> read_back(const std::string& path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    std::string text(FILE_MAX + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += size_t(n);
    }
    text.resize(got);
    return text;
}

// Written beside the file under a name Avahi does not read, flushed, then renamed over it,
// so Avahi never parses half a file and a power cut leaves the old one or the new one.
int write_atomically(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".nieuw";
    auto fail = [&](const char* step) {
        log_warn("avahi: %s niet geschreven (%s: %s)", path.c_str(), step, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    };
    {
        UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd)
            return fail("open");
        // avahi-daemon reads it as its own user, whatever our umask.
        if (fchmod(fd.get(), 0644) != 0)
            return fail("chmod");
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return fail("write");
            }
            done += size_t(n);
        }
        if (fsync(fd.get()) != 0)
            return fail("fsync");
        if (close(fd.release()) != 0)
            return fail("close");
    }
    if (rename(tmp.c_str(), path.c_str()) != 0)
        return fail("rename");
    return 0;
}

int remove_ours(const std::string& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    log_warn("avahi: %s niet verwijderd (%s)", path.c_str(), strerror(errno));
    return -1;
}

// The renames and removals themselves must survive a power cut.
void sync_dir(const std::string& dir)
{
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        fsync(fd.get());
}

} // namespace

std::string discovery_service_xml(const DiscoveryService& service)
{
    std::string x = "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                    "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                    "<service-group>\n"
                    "  <name replace-wildcards=\"yes\">";
    append_escaped(x, service.name);
    x += "</name>\n  <service>\n    <type>";
    append_escaped(x, service.type);
    x += "</type>\n    <port>" + std::to_string(service.port) + "</port>\n";
    for (const std::string& t : service.txt) {
        x += "    <txt-record>";
        append_escaped(x, t);
        x += "</txt-record>\n";
    }
    x += "  </service>\n</service-group>\n";
    return x;
}

int discovery_publish(const DiscoveryPorts& ports)
{
    const std::string& dir = host_paths().avahi_services;
    int rc = 0;
    bool changed = false;
    for (const Wanted& w : wanted(ports)) {
        std::string path = dir + "/" + w.file;
        if (!w.service) {
            bool there = access(path.c_str(), F_OK) == 0;
            rc |= remove_ours(path);
            changed |= there;
            continue;
        }
        std::string text = discovery_service_xml(*w.service);
        if (read_back(path) == text)
            continue; // the flash is not written for nothing
        rc |= write_atomically(path, text);
        changed = true;
    }
    if (changed)
        sync_dir(dir);
    if (changed && rc == 0)
        log_info("avahi: diensten in %s (http %d, rtsp %d)", dir.c_str(), ports.http_port,
                 ports.rtsp_port.value_or(0));
    return rc == 0 ? 0 : -1;
}

void discovery_withdraw()
{
    const std::string& dir = host_paths().avahi_services;
    for (const char* f : {PAGE_FILE, STREAM_FILE, SOUND_FILE})
        remove_ours(dir + "/" + f);
    sync_dir(dir);
}
