// System information: the "sys" message built from the FPGA identity, the SD card's boot
// image (read once and cached), the host's figures, "/sys/class/net" and the resolver
// configuration.
#include "system/sysinfo.h"

#include <cstdio>
#include <cstring>

#include "core/version.h"
#include "core/rundir.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "system/firmware.h"
#include "system/host.h"

namespace {

// Gathers facts about the board into one JSON object and passes its text to a registered sender.
// The setters keep their inputs in file-level variables, and sysinfo_build combines these with
// register, host and network values read anew on each call. The boot image digest and timing slack
// are the exception: the first build reads them from the card, and later builds reuse them until
// sysinfo_invalidate. Nothing is sent until a sender is registered.
constexpr size_t NET_NOW_MAX = 299;
constexpr size_t WNS_MAX = 15;

SystemTextSender sender = nullptr;
SysinfoSources sources;
std::string web_version;
int rtsp_port = 0; // 0: no RTSP server runs
std::string boot_md5; // "" = not read yet, "-" = unreadable
std::string wns = "-";

// The boot image digest and the timing slack, from the SD card. On the board the card is
// mounted read-only for the read; on the simulated board its directory is read as it is.
void read_sd_card()
{
    // Set before anything can fail: an early return then leaves "-" rather than an empty text, so
    // sysinfo_build does not try the card again on every message.
    boot_md5 = "-";
    std::string cmd;
    if (host_demo()) {
        if (fw_sd_dir().empty())
            return;
        std::string sd = host_quote(fw_sd_dir());
        cmd = "cd " + sd + " 2>/dev/null && { md5sum BOOT.bin 2>/dev/null; cat bouwinfo.txt 2>/dev/null; }";
    } else if (host_changes_allowed()) {
        std::string mnt = host_quote(run_dir() + "/sdro");
        // The && chain skips the whole braces group when the mount fails, so neither the reads nor
        // the umount run on a directory that holds no card.
        cmd = "mkdir -p " + mnt + " && mount -o ro /dev/mmcblk0p1 " + mnt + " 2>/dev/null && { md5sum " +
              mnt + "/BOOT.bin; cat " + mnt + "/bouwinfo.txt 2>/dev/null; umount " + mnt + "; }";
    } else {
        return; // a PC's card is none of ours
    }
    std::optional<std::string> out = host_read(cmd);
    if (!out)
        return;
    size_t pos = 0;
    while (pos < out->size()) {
        size_t end = out->find('\n', pos);
        if (end == std::string::npos)
            end = out->size();
        std::string line = out->substr(pos, end - pos);
        pos = end + 1;
        // "wns=0.123" becomes "0.123 ns". The other line of interest is md5sum's, digest first and
        // file name after it, of which the first 8 digits are kept.
        if (line.rfind("wns=", 0) == 0)
            wns = line.substr(4, WNS_MAX) + " ns";
        else if (line.find("BOOT.bin") != std::string::npos && line.size() >= 9)
            boot_md5 = line.substr(0, 8);
    }
}

std::string prefixed(const std::string& dir, const char* rest) { return dir + rest; }

// Every "nameserver" of "resolv.conf"; nothing when the file cannot be opened.
std::optional<std::vector<std::string>> name_servers()
{
    FILE* f = fopen(prefixed(host_paths().etc, "/resolv.conf").c_str(), "r");
    if (!f)
        return std::nullopt;
    std::vector<std::string> out;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char addr[64];
        // The width 63 leaves room for the terminator in addr. Commented-out lines fail the match
        // on their first character.
        if (sscanf(line, "nameserver %63s", addr) == 1)
            out.emplace_back(addr);
    }
    fclose(f);
    return out;
}

// Joins "name ip/prefix" parts, then gateways and the first name server, into one line. Without an
// address list the whole text is empty, gateways and DNS included.
std::string net_now(const std::optional<std::vector<HostAddress>>& addrs)
{
    if (!addrs)
        return {};
    std::string out;
    for (const HostAddress& a : *addrs) {
        if (a.name == "lo")
            continue;
        if (!out.empty())
            out += " · ";
        out += a.name + " " + a.ip + "/" + std::to_string(a.prefix);
    }
    for (const std::string& gw : host_default_gateways(false))
        out += " · gw " + gw;
    auto dns = name_servers();
    if (!dns)
        out += " · geen DNS";
    else if (!dns->empty())
        out += " · dns " + dns->front();
    return host_text(out, NET_NOW_MAX);
}

// Unlike net_now, this still reports an interface when the address list is missing, just without
// "ip". One whose "address" file gives no line is left out.
cJSON* netinfo(const std::optional<std::vector<HostAddress>>& addrs)
{
    cJSON* o = cJSON_CreateObject();
    cJSON* ifs = cJSON_AddArrayToObject(o, "ifs");
    for (const char* name : {"eth0", "usb0"}) {
        std::string base = host_paths().sys_net + "/" + name;
        auto mac = host_first_line(base + "/address");
        if (!mac)
            continue;
        cJSON* i = cJSON_CreateObject();
        cJSON_AddStringToObject(i, "n", name);
        cJSON_AddStringToObject(i, "mac", mac->c_str());
        cJSON_AddBoolToObject(i, "up", host_first_line(base + "/operstate").value_or("") == "up");
        // Missing or non-numeric text becomes 0, and Linux can give -1 for an unknown speed, so
        // only a positive value is reported.
        long mbit = atol(host_first_line(base + "/speed").value_or("0").c_str());
        if (mbit > 0)
            cJSON_AddNumberToObject(i, "mbit", double(mbit));
        std::string ip;
        if (addrs)
            for (const HostAddress& a : *addrs)
                if (a.name == name)
                    ip = a.ip + "/" + std::to_string(a.prefix); // the last one wins
        if (!ip.empty())
            cJSON_AddStringToObject(i, "ip", ip.c_str());
        cJSON_AddItemToArray(ifs, i);
    }
    auto gw = host_default_gateways(true);
    if (!gw.empty())
        cJSON_AddStringToObject(o, "gw", gw.front().c_str());
    cJSON* dns = cJSON_AddArrayToObject(o, "dns");
    // An unreadable file and one without servers both end as an empty "dns" array here.
    for (const std::string& d : name_servers().value_or(std::vector<std::string>{}))
        cJSON_AddItemToArray(dns, cJSON_CreateString(d.c_str()));
    cJSON_AddStringToObject(o, "host", host_name().c_str());
    return o;
}

} // namespace

void sysinfo_set_sender(SystemTextSender send) { sender = send; }
void sysinfo_set_sources(const SysinfoSources& s) { sources = s; }
void sysinfo_set_web_version(const std::string& v) { web_version = v; }
void sysinfo_set_rtsp_port(int port) { rtsp_port = port; }

std::string sysinfo_uptime_text(long s)
{
    char buf[64];
    // For example, 93784 s gives "1 d 2 h 3 min"; leftover seconds are dropped.
    if (s < 86400)
        snprintf(buf, sizeof buf, "%ld h %ld min", s / 3600, s % 3600 / 60);
    else
        snprintf(buf, sizeof buf, "%ld d %ld h %ld min", s / 86400, s % 86400 / 3600, s % 3600 / 60);
    return buf;
}

std::string sysinfo_build_date(uint32_t r)
{
    if (r == 0)
        return "unknown";
    char buf[32];
    // Each byte holds two decimal digits as hex nibbles, so printing in hex yields the date:
    // 0x25011309 becomes "2025-01-13 09 h".
    snprintf(buf, sizeof buf, "20%02x-%02x-%02x %02x h", r >> 24, r >> 16 & 0xFF, r >> 8 & 0xFF, r & 0xFF);
    return buf;
}

JsonPtr sysinfo_build()
{
    // Without the register bank no register is read: "datum" and "commit" stay "-", and "k3d" is
    // absent rather than false.
    bool bank = bank_present();
    JsonPtr m(cJSON_CreateObject());
    cJSON* o = m.get();
    cJSON_AddStringToObject(o, "t", "sys");
    cJSON_AddStringToObject(o, "datum", bank ? sysinfo_build_date(reg_read(reg::BUILD_TIME)).c_str() : "-");
    char commit[16] = "-";
    if (bank)
        snprintf(commit, sizeof commit, "%08x", reg_read(reg::REVISION));
    cJSON_AddStringToObject(o, "commit", commit);
    cJSON_AddStringToObject(o, "versie",
                            (std::string(FIRMWARE_VERSION) + (bank ? "" : " (old FPGA card without register bank)")).c_str());
    if (bank)
        cJSON_AddBoolToObject(o, "k3d", sources.k3d && sources.k3d());
    if (boot_md5.empty())
        read_sd_card();
    cJSON_AddStringToObject(o, "boot_md5", boot_md5.c_str());
    cJSON_AddBoolToObject(o, "wfm_src", sources.wfm_src && sources.wfm_src());
    cJSON_AddStringToObject(o, "wns", wns.c_str());
    cJSON_AddStringToObject(o, "vorige", fw_previous_version().value_or("-").c_str());
    cJSON_AddStringToObject(o, "uptime", sysinfo_uptime_text(long(host_uptime_s().value_or(0))).c_str());
    // Fetched once so that "net_now" and "netinfo" describe the same moment.
    auto addrs = host_addresses();
    cJSON_AddStringToObject(o, "net_now", net_now(addrs).c_str());
    cJSON_AddItemToObject(o, "netinfo", netinfo(addrs));
    if (!web_version.empty())
        cJSON_AddStringToObject(o, "web", web_version.c_str());
    // The page offers the stream's URL, and only the daemon knows which port it listens on.
    if (rtsp_port > 0)
        cJSON_AddNumberToObject(o, "rtsp_port", rtsp_port);
    return m;
}

int sysinfo_send(std::optional<int> client)
{
    JsonPtr msg = sysinfo_build();
    if (!msg || !sender)
        return -1;
    sender(client, json_print(msg.get()));
    return 0;
}

void sysinfo_invalidate()
{
    boot_md5.clear();
    // read_sd_card only overwrites this when it finds a "wns=" line, so without the reset an old
    // image's slack could appear beside a new digest.
    wns.assign(1, '-');
}

void sysinfo_reset_for_test()
{
    sender = nullptr;
    sources = {};
    web_version.clear();
    rtsp_port = 0;
    sysinfo_invalidate();
}
