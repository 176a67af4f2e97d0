// The REST system resources: network and MAC address, board and controller firmware,
// the system information, restart, factory defaults, and the backup and its restore.
#include <cstring>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "controller/ctrl_firmware.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "core/ipv4.h"
#include "core/mem.h"
#include "core/version.h"
#include "system/firmware.h"
#include "system/network.h"
#include "system/sysinfo.h"
#include "system/system_keys.h"
#include "web/action.h"
#include "web/http.h"
#include "web/rest/routes.h"

namespace {

// A REST member and the stored member behind it.
struct MemberPair {
    const char* stored;
    const char* shown;
};
// Used from right to left for a request: rest_put_network looks up the shown name in the body and
// stores the value under the other, so "gateway" becomes "gw". Body members not listed here are
// ignored.
constexpr MemberPair NET_NAMES[] = {{"dhcp", "dhcp"}, {"ip", "ip"},   {"mask", "mask"},
                                    {"gw", "gateway"}, {"dns", "dns"}, {"host", "hostname"}};
// The system information message member behind each system object member.
constexpr MemberPair SYSTEM_NAMES[] = {{"datum", "fpgaBuild"},    {"commit", "fpgaCommit"},
                                       {"boot_md5", "bootMd5"},   {"wns", "timingWns"},
                                       {"vorige", "previousFirmware"}, {"uptime", "uptime"},
                                       {"net_now", "networkNow"}};

constexpr const char* NO_CONTROLLER = "No controller connected (it has to be on and linked to this receiver)";
// Only this many leading bytes of app.js are searched, so the version mark has to stand near its
// start.
constexpr size_t WEB_VERSION_SCAN = 2047;
constexpr size_t WEB_VERSION_CHARS = 15;

// Unset means not read yet; an empty string means read without finding a version.
std::optional<std::string> web_interface; // read once

// Takes the text between the quotes after the mark in app.js: WEB_VERSIE = "abc" gives abc. The
// returned reference points into web_interface and ends with rest_system_forget, so a caller that
// needs the text longer has to copy it.
const std::string& web_interface_version()
{
    if (web_interface)
        return *web_interface;
    // Set before the file is opened, so a missing file or mark also counts as read, and later
    // calls return the empty text without trying again.
    web_interface = std::string();
    std::ifstream in(web_root() + "/app.js", std::ios::binary);
    if (!in)
        return *web_interface;
    std::string head(WEB_VERSION_SCAN, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    // A shorter file ends the read early; cutting to gcount removes the zero padding, so the
    // search sees only bytes from the file.
    head.resize(size_t(in.gcount()));
    static constexpr std::string_view MARK = "WEB_VERSIE = \"";
    size_t at = head.find(MARK);
    if (at == std::string::npos)
        return *web_interface;
    // Stops at the closing quote, at the end of the bytes read, or at 15 characters kept. Bytes
    // outside printable ASCII are skipped and do not count towards the 15.
    for (size_t i = at + MARK.size(); i < head.size() && head[i] != '"' && web_interface->size() < WEB_VERSION_CHARS;
         i++) {
        unsigned char c = static_cast<unsigned char>(head[i]);
        if (c >= 0x20 && c <= 0x7E)
            *web_interface += char(c);
    }
    return *web_interface;
}

// The controller status message under the REST API's names.
JsonPtr controller_object()
{
    // The lambdas below return pointers into c, so it has to live until out is filled; cJSON
    // copies the strings it is given.
    JsonPtr c = ctrl_fw_status();
    auto member = [&](const char* name) { return cJSON_GetObjectItemCaseSensitive(c.get(), name); };
    auto text = [&](const char* name) {
        const cJSON* v = member(name);
        return cJSON_IsString(v) ? v->valuestring : "";
    };
    // Missing or wrongly typed members become false, 0 or an empty text, so a client finds the
    // same eight members in every answer.
    JsonPtr out(cJSON_CreateObject());
    cJSON_AddBoolToObject(out.get(), "present", cJSON_IsTrue(member("aanwezig")));
    cJSON_AddStringToObject(out.get(), "version", text("versie"));
    cJSON_AddBoolToObject(out.get(), "updating", cJSON_IsTrue(member("busy")));
    cJSON_AddBoolToObject(out.get(), "failed", cJSON_IsTrue(member("bad")));
    const cJSON* p = member("progress");
    cJSON_AddNumberToObject(out.get(), "progress", cJSON_IsNumber(p) ? p->valuedouble : 0);
    cJSON_AddStringToObject(out.get(), "message", text("msg"));
    cJSON_AddStringToObject(out.get(), "serverVersion", text("server"));
    cJSON_AddBoolToObject(out.get(), "updateAvailable", cJSON_IsTrue(member("nieuwer")));
    return out;
}

// A missing member gives false too, as cJSON_IsString accepts null, and valuestring is read only
// once the type is known.
bool valid_ipv4(const cJSON* v) { return cJSON_IsString(v) && ipv4_parse(v->valuestring); }

// Both install routes: {"version": text}; nothing after answering 400.
std::optional<std::string> version_of(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return std::nullopt;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(b, "version");
    // An empty version is refused like a missing one, so neither install action is called without
    // a version.
    if (!cJSON_IsString(version) || !*version->valuestring) {
        rest_respond_error(r.c, 400, "bad_value", "version is required", "version");
        return std::nullopt;
    }
    return std::string(version->valuestring);
}

} // namespace

// The firmware status message in the REST API's names.
JsonPtr rest_firmware_object()
{
    static constexpr MemberPair STATE_NAMES[] = {
        {"checked", "checked"}, {"busy", "busy"}, {"bad", "failed"}, {"progress", "progressPercent"}, {"msg", "message"}};
    static constexpr MemberPair OFFER_NAMES[] = {
        {"versie", "version"}, {"web", "webInterface"}, {"datum", "date"}, {"notities", "releaseNotes"}};
    JsonPtr f = fw_status();
    JsonPtr out(cJSON_CreateObject());
    for (const MemberPair& p : STATE_NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(f.get(), p.stored))
            cJSON_AddItemToObject(out.get(), p.shown, cJSON_Duplicate(v, true));
    // Both offers appear in every answer, as an object or as null when there is none, whereas a
    // missing state member is simply left out. An avail of {"versie":"abc"} becomes
    // "available":{"version":"abc"}.
    for (const auto& [stored, shown] : {MemberPair{"avail", "available"}, MemberPair{"server", "server"}}) {
        const cJSON* offer = cJSON_GetObjectItemCaseSensitive(f.get(), stored);
        if (!cJSON_IsObject(offer)) {
            cJSON_AddNullToObject(out.get(), shown);
            continue;
        }
        cJSON* o = cJSON_AddObjectToObject(out.get(), shown);
        for (const MemberPair& p : OFFER_NAMES)
            if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(offer, p.stored))
                cJSON_AddItemToObject(o, p.shown, cJSON_Duplicate(v, true));
    }
    return out;
}

// Only firmware and webInterface are present in every answer; the rest appear when sysinfo_build
// supplies them. The built-in FIRMWARE_VERSION steps in when versie is missing or not a string.
JsonPtr rest_system_object()
{
    JsonPtr sys = sysinfo_build();
    JsonPtr out(cJSON_CreateObject());
    const cJSON* versie = cJSON_GetObjectItemCaseSensitive(sys.get(), "versie");
    cJSON_AddStringToObject(out.get(), "firmware", cJSON_IsString(versie) ? versie->valuestring : FIRMWARE_VERSION);
    cJSON_AddStringToObject(out.get(), "webInterface", web_interface_version().c_str());
    for (const MemberPair& p : SYSTEM_NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(sys.get(), p.stored))
            cJSON_AddItemToObject(out.get(), p.shown, cJSON_Duplicate(v, true));
    return out;
}

void rest_system_forget() { web_interface.reset(); }

void rest_get_network(const RestRequest& r)
{
    JsonPtr n = net_info();
    rest_respond_json(r.c, 200, n.get());
}

void rest_put_network(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* dhcp = cJSON_GetObjectItemCaseSensitive(b, "dhcp");
    // Without DHCP an ip is compulsory. With DHCP it is not tested here, but one that was sent
    // still goes through net_refused_member.
    if (!cJSON_IsBool(dhcp) || (cJSON_IsFalse(dhcp) && !valid_ipv4(cJSON_GetObjectItemCaseSensitive(b, "ip")))) {
        rest_respond_error(r.c, 400, "bad_value", "dhcp is required; without DHCP a valid ip too", "ip");
        return;
    }
    JsonPtr net(cJSON_CreateObject());
    for (const MemberPair& p : NET_NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(b, p.shown))
            cJSON_AddItemToObject(net.get(), p.stored, cJSON_Duplicate(v, true));
    // The refusal comes back as a stored name, so the table is searched for the name the client
    // used: gw is reported as "gateway".
    if (const char* refused = net_refused_member(net.get())) {
        for (const MemberPair& p : NET_NAMES)
            if (strcmp(p.stored, refused) == 0)
                rest_respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", p.shown);
        return;
    }
    // Members the body left out keep their configured values: {"dhcp":true} alone leaves ip, mask
    // and host as they were. This follows the refusal test, which therefore judges only what the
    // client sent.
    JsonPtr current = cfg_get_json(KEY_NET);
    const cJSON* m;
    cJSON_ArrayForEach(m, current.get())
    {
        if (!cJSON_GetObjectItemCaseSensitive(net.get(), m->string))
            cJSON_AddItemToObject(net.get(), m->string, cJSON_Duplicate(m, true));
    }
    rest_get_network(r); // the object as before the change
    // Comes after the answer, because a new address can cut the connection that carries it.
    action_net_apply(net.get());
}

void rest_put_mac(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(b, "mac");
    // An empty string passes, as it asks for a new random address. The format of the text is not
    // tested in this handler.
    if (!cJSON_IsString(mac)) {
        rest_respond_error(r.c, 400, "bad_value", "mac is required (empty = new random address)", "mac");
        return;
    }
    action_mac_set(std::string(mac->valuestring));
    rest_respond_empty(r.c, 202);
}

void rest_get_firmware(const RestRequest& r)
{
    JsonPtr f = rest_firmware_object();
    rest_respond_json(r.c, 200, f.get());
}

// A refused firmware operation still answers 202: its outcome reaches the client as a
// notice and in the firmware object.
void rest_post_fw_check(const RestRequest& r)
{
    action_fw_check();
    rest_respond_empty(r.c, 202);
}

void rest_post_fw_install(const RestRequest& r)
{
    // On an empty result version_of has already answered, so nothing more may be sent.
    if (auto version = version_of(r)) {
        action_fw_install(*version);
        rest_respond_empty(r.c, 202);
    }
}

void rest_post_fw_rollback(const RestRequest& r)
{
    action_fw_rollback();
    rest_respond_empty(r.c, 202);
}

void rest_get_controller(const RestRequest& r)
{
    JsonPtr o = controller_object();
    rest_respond_json(r.c, 200, o.get());
}

void rest_post_ctrl_fw_install(const RestRequest& r)
{
    if (auto version = version_of(r)) {
        action_ctrl_fw_install(*version);
        rest_respond_empty(r.c, 202);
    }
}

void rest_post_ctrl_fw(const RestRequest& r)
{
    // The image is the raw body, not JSON. Without a controller ctrl_fw_start is not called at
    // all. Either way a text means refused and goes out as the 400 message, while an empty
    // optional means the update was started.
    std::optional<std::string> refusal = ctrl_box_present() ? ctrl_fw_start(r.raw, r.raw_len, false)
                                                            : std::optional<std::string>(NO_CONTROLLER);
    if (refusal) {
        rest_respond_error(r.c, 400, "bad_firmware", *refusal);
        return;
    }
    rest_respond_empty(r.c, 202);
}

void rest_get_system(const RestRequest& r)
{
    JsonPtr s = rest_system_object();
    rest_respond_json(r.c, 200, s.get());
}

void rest_post_reboot(const RestRequest& r)
{
    // Answered before the restart is requested, as a restart ends the connection.
    rest_respond_empty(r.c, 202);
    action_reboot();
}

void rest_post_defaults(const RestRequest& r)
{
    action_defaults();
    rest_respond_empty(r.c, 204);
}

void rest_get_backup(const RestRequest& r)
{
    JsonPtr out(cJSON_CreateObject());
    JsonPtr settings = cfg_copy();
    // Network settings and the API key are taken out of the copy, so a backup carries neither and
    // cannot reveal the key.
    cJSON_DeleteItemFromObjectCaseSensitive(settings.get(), "net");
    cJSON_DeleteItemFromObjectCaseSensitive(settings.get(), "api_key");
    cJSON_AddItemToObject(out.get(), "settings", settings.release());
    cJSON_AddItemToObject(out.get(), "memories", cJSON_Duplicate(mem_doc(), true));
    rest_respond_json(r.c, 200, out.get());
}

// Either part may be missing and is then left out of data; a part of the wrong type is refused
// before anything is restored. The settings are passed on as "cfg" and the memories as "mems".
void rest_put_backup(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* settings = cJSON_GetObjectItemCaseSensitive(b, "settings");
    const cJSON* memories = cJSON_GetObjectItemCaseSensitive(b, "memories");
    if (settings && !cJSON_IsObject(settings)) {
        rest_respond_wrong_type(r.c, "settings");
        return;
    }
    if (memories && !cJSON_IsArray(memories)) {
        rest_respond_wrong_type(r.c, "memories");
        return;
    }
    JsonPtr data(cJSON_CreateObject());
    if (const cJSON* s = settings) {
        // The body is read-only, so the key is removed from a duplicate. An api_key in the
        // uploaded settings is dropped, not restored.
        cJSON* cfg = cJSON_Duplicate(s, true);
        cJSON_DeleteItemFromObjectCaseSensitive(cfg, "api_key");
        cJSON_AddItemToObject(data.get(), "cfg", cfg);
    }
    if (const cJSON* m = memories)
        cJSON_AddItemToObject(data.get(), "mems", cJSON_Duplicate(m, true));
    action_restore(data.get());
    rest_respond_empty(r.c, 204);
}
