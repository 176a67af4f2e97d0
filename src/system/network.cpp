// Network configuration: eth0 by DHCP or a fixed address, the host name, the MAC address
// in its fixed block, and the configured and actual network state.
#include "system/network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/ipv4.h"
#include "core/log.h"
#include "core/notice.h"
#include "core/rundir.h"
#include "system/host.h"
#include "system/system_keys.h"

namespace {

// Stands in whenever the configured "host" is missing, not a string or not a valid name.
constexpr const char* DEFAULT_HOST = "vuruz";
constexpr size_t HOST_MAX = 63;
constexpr int64_t MAC_HANDOVER_MS = 60000;
constexpr size_t INTERFACES_LINE = 127;

MacHandoverSink mac_handover = nullptr;

// The address of a dotted-quad text, formatted again for the commands and files it enters.
std::optional<std::string> address_text(const std::string& text)
{
    auto addr = ipv4_parse(text);
    return addr ? std::optional<std::string>(ipv4_format(*addr)) : std::nullopt;
}

// A missing member or one of another type becomes "", which net_ipv4_text and net_valid_hostname
// both refuse, so callers need no separate test for absence.
std::string net_member(const cJSON* net, const char* name)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(net, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// A file replaced whole: written beside it with ".nieuw", then renamed over it.
int write_replace(const std::string& path, const std::string& text)
{
    // The temporary file sits in the same directory because rename cannot cross file systems;
    // within one it swaps the file in a single step, so a reader finds the old or the new text,
    // not half of it.
    std::string tmp = path + ".nieuw";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may fail only when it is flushed here.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// A helper script the daemon runs as root must be root's, and neither it nor its directory
// writable by anyone else.
bool trusted_root_file(const std::string& path)
{
    struct stat f{}, d{};
    std::string dir = path.substr(0, path.rfind('/'));
    // lstat does not follow a symbolic link, so a link in place of the script or its directory
    // fails the type tests below.
    if (lstat(path.c_str(), &f) != 0 || lstat(dir.c_str(), &d) != 0)
        return false;
    return S_ISREG(f.st_mode) && S_ISDIR(d.st_mode) && f.st_uid == 0 && d.st_uid == 0 &&
           (f.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (d.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

void net_set_mac_handover_sink(MacHandoverSink sink) { mac_handover = sink; }

const char* net_refused_member(const cJSON* net)
{
    for (const char* name : {"ip", "mask", "gw", "dns"}) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(net, name);
        if (cJSON_IsString(v) && v->valuestring[0] && !ipv4_parse(v->valuestring))
            return name;
    }
    const cJSON* host = cJSON_GetObjectItemCaseSensitive(net, "host");
    if (cJSON_IsString(host) && host->valuestring[0] && !net_valid_hostname(host->valuestring))
        return "host";
    return nullptr;
}

bool net_valid_hostname(const std::string& name)
{
    if (name.empty() || name.size() > HOST_MAX)
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    // isalnum in the "C" locale is ASCII only, which the daemon never changes
    return name.front() != '-' && name.back() != '-';
}

std::string net_configured_hostname()
{
    JsonPtr net = cfg_get_json(KEY_NET);
    std::string name = net_member(net.get(), "host");
    return net_valid_hostname(name) ? name : DEFAULT_HOST;
}

std::optional<std::string> net_parse_mac(const std::string& text)
{
    // Only spaces are trimmed here; a tab at either end makes the text invalid.
    size_t b = text.find_first_not_of(' ');
    size_t e = text.find_last_not_of(' ');
    if (b == std::string::npos)
        return std::nullopt;
    std::string s = text.substr(b, e - b + 1);
    unsigned bytes[6];
    int count = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (count > 0) {
            // Separators are optional and may be mixed or repeated between bytes, so "12:34:56",
            // "12-34 56" and "123456" all give the same three bytes.
            while (i < s.size() && strchr(".-: ", s[i]))
                i++;
        }
        if (i + 1 >= s.size())
            return std::nullopt; // a separator at the end, or an odd digit left over
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        // The count test comes before the store below and keeps a seventh byte out of the array.
        if (hi < 0 || lo < 0 || count == 6)
            return std::nullopt;
        bytes[count++] = unsigned(hi * 16 + lo);
        i += 2;
    }
    unsigned tail[3];
    // Three bytes are the tail of the fixed block; six are accepted only when they start with
    // 02:11:22. "A1B2C3" and "02:11:22:a1:b2:c3" both return "02:11:22:a1:b2:c3".
    if (count == 3) {
        std::copy(bytes, bytes + 3, tail);
    } else if (count == 6 && bytes[0] == 0x02 && bytes[1] == 0x11 && bytes[2] == 0x22) {
        std::copy(bytes + 3, bytes + 6, tail);
    } else {
        return std::nullopt;
    }
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", 0x02, 0x11, 0x22, tail[0], tail[1], tail[2]);
    return std::string(buf);
}

int net_configure()
{
    JsonPtr net = cfg_get_json(KEY_NET);
    if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.get(), "managed")) || host_demo())
        return -1;
    if (!host_changes_allowed()) {
        log_warn("net: geen ad9361-phy, netwerk niet aangepast");
        return -1;
    }
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.get(), "dhcp"))) {
        host_run("udhcpc -i eth0 -b -q -S >/dev/null 2>&1 &");
        return 0;
    }
    auto ip = address_text(net_member(net.get(), "ip"));
    auto mask = address_text(net_member(net.get(), "mask"));
    if (!ip || !mask) {
        notice(true, "Network: IP address or mask is invalid, nothing changed");
        return -1;
    }
    host_run("ifconfig eth0 " + *ip + " netmask " + *mask + " up");
    host_run("route del default >/dev/null 2>&1");
    if (auto gw = address_text(net_member(net.get(), "gw")))
        host_run("route add default gw " + *gw + " eth0");
    if (auto dns = address_text(net_member(net.get(), "dns")))
        if (write_replace(host_paths().etc + "/resolv.conf", "nameserver " + *dns + "\n") != 0)
            log_warn("net: resolv.conf niet geschreven");
    return 0;
}

int hostname_configure()
{
    if (host_demo())
        return -1;
    if (!host_changes_allowed()) {
        log_warn("net: geen ad9361-phy, hostnaam niet aangepast");
        return -1;
    }
    std::string name = net_configured_hostname();
    if (host_name() == name)
        return 0;
    // The name holds only letters, digits and '-': safe in the command as it is.
    host_run("hostname " + name + " && echo " + name + " > " + host_quote(host_paths().etc + "/hostname") +
             " && (avahi-set-host-name " + name + " >/dev/null 2>&1 &)");
    log_info("hostnaam %s", name.c_str());
    return 0;
}

bool net_dhcp_in_use()
{
    JsonPtr net = cfg_get_json(KEY_NET);
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.get(), "managed")))
        return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.get(), "dhcp"));
    return net_system_dhcp();
}

bool net_system_dhcp()
{
    FILE* f = fopen((host_paths().etc + "/network/interfaces").c_str(), "r");
    if (!f)
        return false;
    char line[INTERFACES_LINE + 1];
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = strstr(line, "iface eth0 inet dhcp") != nullptr;
    fclose(f);
    return found;
}

int mac_store(const std::optional<std::string>& text)
{
    std::string mac;
    bool random = !text || text->find_first_not_of(' ') == std::string::npos;
    if (random) {
        unsigned char r[3];
        FILE* f = fopen("/dev/urandom", "rb");
        bool ok = f && fread(r, 1, 3, f) == 3;
        if (f)
            fclose(f);
        if (!ok) {
            notice(true, "MAC address: no random source, nothing changed");
            return -1;
        }
        char buf[18];
        snprintf(buf, sizeof buf, "02:11:22:%02x:%02x:%02x", r[0], r[1], r[2]);
        mac = buf;
    } else if (auto parsed = net_parse_mac(*text)) {
        mac = *parsed;
    } else {
        std::string shown = host_text(text->substr(text->find_first_not_of(' ')), 40);
        notice(true, "MAC address \"%s\" is invalid: give the last three bytes, like 12:34:56 (it always starts with 02:11:22)",
               shown.c_str());
        return -1;
    }
    if (host_demo()) {
        notice(false, "MAC address %s (demo: not applied)", mac.c_str());
        return 0;
    }
    if (!host_changes_allowed()) {
        notice(true, "MAC address %s: no receiver board found, not applied", mac.c_str());
        return -1;
    }
    if (write_replace(host_paths().mac_file, mac + "\n") != 0) {
        notice(true, "MAC address: could not store it on the board");
        return -1;
    }
    sync();
    const std::string& run = run_dir();
    unlink((run + "/orb-mac-klaar").c_str());
    std::string usb = run + "/orb-sw/usb_mac.sh";
    std::string usb_step = trusted_root_file(usb) ? " sh " + host_quote(usb) + ";" : "";
    host_run("(sleep 1; ifdown eth0 >/dev/null 2>&1; ifconfig eth0 down; ifconfig eth0 hw ether " + mac +
             "; ifup eth0 >/dev/null 2>&1;" + usb_step + " touch " + host_quote(run + "/orb-mac-klaar") +
             ") >/dev/null 2>&1 &");
    if (mac_handover)
        mac_handover(now_ms() + MAC_HANDOVER_MS);
    log_info("MAC eth0 %s", mac.c_str());
    notice(false, "MAC address %s stored. Ethernet restarts; with DHCP the IP address may change", mac.c_str());
    return 0;
}

JsonPtr net_info()
{
    static constexpr const char* NAMES[][2] = {{"dhcp", "dhcp"}, {"ip", "ip"},   {"mask", "mask"},
                                               {"gw", "gateway"}, {"dns", "dns"}, {"host", "hostname"}};
    JsonPtr net = cfg_get_json(KEY_NET);
    JsonPtr out(cJSON_CreateObject());
    for (const auto& n : NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(net.get(), n[0]))
            cJSON_AddItemToObject(out.get(), n[1], cJSON_Duplicate(v, true));
    cJSON* cur = cJSON_AddObjectToObject(out.get(), "current");
    cJSON* ifs = cJSON_AddArrayToObject(cur, "interfaces");
    for (const HostAddress& a : host_addresses().value_or(std::vector<HostAddress>{})) {
        if (a.name == "lo")
            continue;
        cJSON* i = cJSON_CreateObject();
        cJSON_AddStringToObject(i, "name", a.name.c_str());
        if (auto mac = host_first_line(host_paths().sys_net + "/" + a.name + "/address"))
            cJSON_AddStringToObject(i, "mac", mac->c_str());
        cJSON_AddStringToObject(i, "ip", a.ip.c_str());
        if (a.mask)
            cJSON_AddStringToObject(i, "mask", a.mask->c_str());
        cJSON_AddItemToArray(ifs, i);
        if (a.name == "eth0") {
            cJSON_DeleteItemFromObjectCaseSensitive(cur, "ip");
            cJSON_AddStringToObject(cur, "ip", a.ip.c_str());
            if (a.mask) {
                cJSON_DeleteItemFromObjectCaseSensitive(cur, "mask");
                cJSON_AddStringToObject(cur, "mask", a.mask->c_str());
            }
        }
    }
    for (const std::string& gw : host_default_gateways(true))
        cJSON_AddStringToObject(cur, "gateway", gw.c_str());
    FILE* f = fopen((host_paths().etc + "/resolv.conf").c_str(), "r");
    if (f) {
        char line[256], addr[64];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "nameserver %63s", addr) == 1) {
                cJSON_AddStringToObject(cur, "dns", addr);
                break;
            }
        fclose(f);
    }
    cJSON_AddStringToObject(cur, "hostname", host_name().c_str());
    return out;
}

void net_reset_for_test() { mac_handover = nullptr; }
