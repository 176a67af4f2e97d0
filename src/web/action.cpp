// The web page's commands: "set" changes one setting, "act" runs an action, "auth" unlocks
// the key-protected operations of a socket. The typed operations are the REST API's way in.
#include "web/action.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/core_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/board.h"
#include "picture/picture_settings.h"
#include "picture/preview.h"
#include "rx/lnb.h"
#include "rx/receiver.h"
#include "rx/rx_keys.h"
#include "rx/search.h"
#include "rx/tune.h"
#include "stream/stream_settings.h"
#include "system/firmware.h"
#include "system/host.h"
#include "system/network.h"
#include "system/sysinfo.h"
#include "system/system_keys.h"
#include "web/http.h"
#include "web/ws.h"

namespace {

// One flag for each socket slot, set by handle_auth and cleared when the socket closes. Slots are
// reused, so without that clearing the next page in a slot would inherit the unlocked state.
bool unlocked[WEB_SLOTS] = {};
// Replaceable, so that action_reboot can be exercised without running its command.
ShellRunner shell_runner = [](const char* command) {
    if (host_run(command) != 0)
        log_warn("opdracht mislukt: %s", command);
};

// action_mem_load uses this to pick the members of a stored memory that may go into the
// configuration; an unknown key gives false.
bool is_memory_field(const char* key)
{
    const SettingDesc* d = cfg_setting(key);
    return d && d->memory_pos > 0;
}

// A JSON number that is finite, truncated; nothing otherwise.
std::optional<double> finite_number(const cJSON* v)
{
    if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble))
        return std::nullopt;
    // The fraction is kept, because tuning and stepping work with parts of a MHz; callers that
    // need a whole number truncate it themselves.
    return v->valuedouble;
}

// The range is tested before the cast, so the conversion to int cannot overflow. 3.7 gives 3,
// while 0.9 and 32 give nothing. Whether the place exists is decided later by valid_memory.
std::optional<int> memory_number(const cJSON* act)
{
    auto n = finite_number(cJSON_GetObjectItemCaseSensitive(act, "nr"));
    if (!n || *n < 1 || *n >= 32)
        return std::nullopt;
    return int(std::trunc(*n));
}

// Places count from 1 and the JSON array from 0, hence the nr - 1 in the functions below. Check
// the number here before using it as an index.
bool valid_memory(int nr) { return nr >= 1 && nr <= MEM_PLACES; }

std::optional<std::string> string_member(const cJSON* obj, const char* name)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsString(v))
        return std::nullopt;
    return std::string(v->valuestring);
}

// A service answers -1 when it did nothing (not running, or refused without a notice of
// its own); this is the one place that says a verb had no effect.
int report(const char* verb, int rc)
{
    if (rc != 0)
        log_info("web: actie %s niet uitgevoerd", verb);
    return rc;
}

// A memory name: 0x20..0x7E only, at most 11 characters; saving drops '"' and '\\' too.
std::string filtered_name(const std::string& name, bool allow_quote_backslash)
{
    std::string out;
    // The limit counts the characters kept, not those read. Both bytes of a two-byte UTF-8 letter
    // are skipped, so "Café 1" becomes "Caf 1".
    for (const char* p = name.c_str(); *p && out.size() < 11; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E)
            continue;
        if (!allow_quote_backslash && (c == '"' || c == '\\'))
            continue;
        out += char(c);
    }
    return out;
}

// While this is true, stepping and seeking run the other way at the SDR. Without an active LNB it
// is false and lnb_above is not asked.
bool boven() { return lnb_active().has_value() && lnb_above(); }

void send_cfg_to(std::optional<int> client) { cfg_send(client); }

void send_mem_all()
{
    mem_send([](const std::string& m) { ws_broadcast(m, false); });
}

// Replies that a page would get privately go to all pages when the REST API asked.
void note_to(std::optional<int> client, const char* text)
{
    JsonPtr m(cJSON_CreateObject());
    cJSON_AddStringToObject(m.get(), "t", "note");
    cJSON_AddStringToObject(m.get(), "txt", text);
    cJSON_AddBoolToObject(m.get(), "bad", true);
    std::string s = json_print(m.get());
    if (client)
        ws_send(*client, s);
    else
        ws_broadcast(s, false);
}

// A call without a client passes, and so does any client while no key is stored. Otherwise the
// slot number is checked against the table before it is used as an index; one outside it counts as
// locked.
bool client_unlocked(std::optional<int> client)
{
    if (!client || !web_key_stored())
        return true;
    return *client >= 0 && *client < WEB_SLOTS && unlocked[*client];
}

void apply_receiver()
{
    if (bank_present())
        receiver_apply_all();
}

// Six decimals of a MHz are steps of 1 Hz: 1252.12345678 becomes 1252.123457.
double rounded6(double v) { return std::round(v * 1000000) / 1000000; }

// The result points into the memory document itself and becomes invalid once that place is
// replaced; copy it before making changes. An empty place holds JSON null and gives nullptr.
const cJSON* stored_memory(int nr)
{
    const cJSON* m = cJSON_GetArrayItem(mem_doc(), nr - 1);
    return cJSON_IsObject(m) ? m : nullptr;
}

// The one call point that hands the stored "net" to the system.
int network_apply()
{
    // The host name must follow directly after the network, and the system message comes last so
    // that pages see the new state. Only the result of net_configure decides the return value.
    int rc = net_configure();
    hostname_configure();
    sysinfo_send(std::nullopt);
    return report("net_apply", rc);
}

// Numbers far outside any line or field still truncate to something an int holds.
int truncated(const cJSON* v)
{
    auto n = finite_number(v);
    // Clamping comes before the cast because converting a double beyond the range of int is
    // undefined: 1e12 becomes 1000000000. A missing or non-numeric value gives 0.
    return n ? int(std::trunc(std::clamp(*n, -1e9, 1e9))) : 0;
}

} // namespace

int action_tune_rf(std::optional<int> client, double rf_mhz)
{
    double sdr = rf_to_sdr(rf_mhz);
    int rc = 0;
    if (sdr >= SDR_MIN_MHZ && sdr <= SDR_MAX_MHZ) {
        cfg_set_num(KEY_F, rounded6(sdr));
        cfg_apply(KEY_F);
    } else {
        notice(true, "%s MHz needs the SDR at %s MHz: outside %d … %d MHz", number_nl(3, rf_mhz), number_nl(3, sdr),
               int(SDR_MIN_MHZ), int(SDR_MAX_MHZ));
        rc = -1;
    }
    send_cfg_to(client);
    return rc;
}

int action_step(double mhz)
{
    // Written as a negated comparison so that NaN is refused as well; "> 100" would let it
    // through.
    if (!(std::fabs(mhz) <= 100))
        return -1;
    tune_step(boven() ? -mhz : mhz);
    return 0;
}

// The inequality flips the direction when boven() is true: up gives 1 normally and -1 then, and
// down gives the opposite. 0 is left for action_find.
void action_seek(bool up) { search_start(up != boven() ? 1 : -1); }
void action_find() { search_start(0); }
void action_stop() { search_stop(); }

void action_ms_restart()
{
    if (bank_present())
        sync_restart();
}

void action_scope_select(const ScopeSelection& sel) { scope_select(sel); }

// The caller supplies the member names in the fixed order line, field, luma_only, vsync,
// vectorscope, flipped, so different message formats can share this. Missing flags read as false.
ScopeSelection action_scope_selection(const cJSON* obj, const char* const names[6])
{
    ScopeSelection sel;
    sel.line = truncated(cJSON_GetObjectItemCaseSensitive(obj, names[0]));
    sel.field = truncated(cJSON_GetObjectItemCaseSensitive(obj, names[1]));
    sel.luma_only = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, names[2]));
    sel.vsync = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, names[3]));
    sel.vectorscope = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, names[4]));
    sel.flipped = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, names[5]));
    return sel;
}

int action_mem_save(int nr, const std::string& naam)
{
    if (!valid_memory(nr))
        return -1;
    JsonPtr m(cJSON_CreateObject());
    cJSON_AddStringToObject(m.get(), "naam", filtered_name(naam, false).c_str());
    for (const SettingDesc* d : cfg_memory_settings())
        if (JsonPtr v = cfg_get_json(d->key))
            cJSON_AddItemToObject(m.get(), d->key, v.release());
    cJSON_AddNumberToObject(m.get(), "frf", rounded6(sdr_to_rf(cfg_num(KEY_F))));
    cJSON_ReplaceItemInArray(mem_doc(), nr - 1, m.release());
    mem_mark_dirty();
    cfg_set_num(KEY_MEM_ACT, nr);
    send_mem_all();
    notice(false, "Saved to M%02d", nr);
    return 0;
}

int action_mem_name(int nr, const std::string& naam)
{
    if (!valid_memory(nr) || !stored_memory(nr))
        return -1;
    cJSON* m = cJSON_GetArrayItem(mem_doc(), nr - 1);
    cJSON* name = cJSON_CreateString(filtered_name(naam, true).c_str());
    // cJSON's replace call does nothing when the key is missing, so a memory without a name needs
    // the add call instead.
    if (cJSON_GetObjectItemCaseSensitive(m, "naam"))
        cJSON_ReplaceItemInObjectCaseSensitive(m, "naam", name);
    else
        cJSON_AddItemToObject(m, "naam", name);
    mem_mark_dirty();
    send_mem_all();
    return 0;
}

int action_mem_erase(int nr)
{
    if (!valid_memory(nr))
        return -1;
    cJSON_ReplaceItemInArray(mem_doc(), nr - 1, cJSON_CreateNull());
    mem_mark_dirty();
    send_mem_all();
    if (cfg_num(KEY_MEM_ACT) == nr)
        cfg_set_num(KEY_MEM_ACT, 0);
    return 0;
}

int action_mem_load(int nr)
{
    if (!valid_memory(nr))
        return -1;
    const cJSON* stored = stored_memory(nr);
    if (!stored)
        return -1;
    JsonPtr m(cJSON_Duplicate(stored, true)); // settings changes below must not touch it
    if (!cJSON_GetObjectItemCaseSensitive(m.get(), "mod"))
        cfg_set_str(KEY_MOD, "fm");
    if (!cJSON_GetObjectItemCaseSensitive(m.get(), "vbw"))
        cfg_set_str(KEY_VBW, "5");
    if (!cJSON_GetObjectItemCaseSensitive(m.get(), "rf_in"))
        cfg_set_num(KEY_RF_IN, 1);
    std::optional<double> frf, f;
    JsonPtr fields(cJSON_CreateObject());
    const cJSON* member;
    cJSON_ArrayForEach(member, m.get())
    {
        if (!member->string || strcmp(member->string, "naam") == 0)
            continue;
        if (strcmp(member->string, "frf") == 0)
            frf = finite_number(member);
        else if (strcmp(member->string, "f") == 0)
            f = finite_number(member);
        else if (is_memory_field(member->string))
            cJSON_AddItemToObject(fields.get(), member->string, cJSON_Duplicate(member, true));
    }
    // Validated one by one; the whole configuration is applied once below.
    cfg_merge(fields.get());
    std::optional<double> tune_to;
    bool have_lnb = lnb_active().has_value();
    if (frf && *frf > 0 && have_lnb) {
        double sdr = rf_to_sdr(*frf);
        if (sdr >= SDR_MIN_MHZ && sdr <= SDR_MAX_MHZ)
            tune_to = sdr;
    }
    if (!tune_to && f)
        tune_to = *f;
    if (!have_lnb)
        cfg_set_num(KEY_LNB, 0);
    cfg_set_num(KEY_MEM_ACT, nr);
    cfg_mark_dirty();
    apply_receiver();
    if (tune_to)
        tune_memory(*tune_to);
    osd_auto_window_start();
    display_flags_write_now();
    lnb_log();
    const cJSON* naam = cJSON_GetObjectItemCaseSensitive(m.get(), "naam");
    notice(false, "Memory M%02d loaded: %s", nr, cJSON_IsString(naam) ? naam->valuestring : "");
    return 0;
}

int action_net_apply(const cJSON* net)
{
    if (!cJSON_IsObject(net))
        return -1;
    JsonPtr copy(cJSON_Duplicate(net, true));
    // An address the page applies is the daemon's to manage from now on: without the member
    // the merge would keep a stored false, and nothing would be applied.
    if (cJSON_GetObjectItemCaseSensitive(copy.get(), "managed"))
        cJSON_ReplaceItemInObjectCaseSensitive(copy.get(), "managed", cJSON_CreateTrue());
    else
        cJSON_AddTrueToObject(copy.get(), "managed");
    JsonPtr clean = cfg_validate(KEY_NET, copy.get());
    if (!clean)
        return -1;
    cfg_set_json(KEY_NET, clean.get());
    return network_apply();
}

int action_mac_set(const std::optional<std::string>& mac) { return report("mac_set", mac_store(mac)); }

void action_defaults()
{
    cfg_reset_to_defaults();
    apply_receiver();
    stream_settings_apply();
    picture_settings_apply();
    lnb_log();
    notice(false, "Factory defaults restored (network and LNB list unchanged)");
}

void action_restore(const cJSON* data)
{
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(data, "cfg");
    if (cJSON_IsObject(cfg)) {
        JsonPtr copy(cJSON_Duplicate(cfg, true));
        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "net");
        // A backup never carries the key: one taken from a page's masked copy would wipe it.
        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "api_key");
        cfg_merge(copy.get());
        cfg_mark_dirty();
        apply_receiver();
        stream_settings_apply();
        picture_settings_apply();
    }
    const cJSON* mems = cJSON_GetObjectItemCaseSensitive(data, "mems");
    if (cJSON_IsArray(mems)) {
        for (int i = 0; i < MEM_PLACES; i++) {
            const cJSON* el = cJSON_GetArrayItem(mems, i);
            const cJSON* naam = cJSON_GetObjectItemCaseSensitive(el, "naam");
            cJSON* place;
            if (cJSON_IsObject(el) && cJSON_IsString(naam)) {
                place = cJSON_CreateObject();
                // The renaming filter: a name given by "mem_name" comes back as it was.
                cJSON_AddStringToObject(place, "naam", filtered_name(naam->valuestring, true).c_str());
                const cJSON* member;
                cJSON_ArrayForEach(member, el)
                {
                    if (!member->string || strcmp(member->string, "naam") == 0 ||
                        cJSON_GetObjectItemCaseSensitive(place, member->string))
                        continue;
                    if (JsonPtr v = cfg_validate(member->string, member))
                        cJSON_AddItemToObject(place, member->string, v.release());
                }
            } else {
                place = cJSON_CreateNull();
            }
            cJSON_ReplaceItemInArray(mem_doc(), i, place);
        }
        mem_mark_dirty();
        send_mem_all();
    }
    notice(false, "Backup restored");
}

int action_fw_check() { return report("fw_check", fw_check()); }
int action_fw_install(const std::string& version) { return report("fw_install", fw_install(version)); }
int action_ctrl_fw_install(const std::string& version) { return report("ctrl_fw_install", ctrl_fw_download(version)); }
int action_fw_rollback() { return report("fw_rollback", fw_rollback()); }
int action_fw_remove() { return report("fw_remove", fw_remove()); }

// The command sleeps in the background for a second, so the call returns at once and the notice
// has time to reach the pages before the restart.
void action_reboot()
{
    notice(false, "The board is restarting…");
    // Only the board itself: a daemon started on a PC by mistake never restarts it.
    if (host_changes_allowed())
        shell_runner("(sleep 1; reboot) &");
}

void action_ad_defaults()
{
    cfg_set_bool(KEY_FPGA_FIR_OFF, false);
    cfg_set_bool(KEY_AD_FIR_OFF, true);
    cfg_set_bool(KEY_AD_FOLLOW, false);
    cfg_set_bool(KEY_ANA_FOLLOW, false);
    cfg_set_str(KEY_ANA_BW, "56");
    cfg_set_str(KEY_AGC, "slow_attack");
    cfg_apply(KEY_ANA_BW);
    cfg_apply(KEY_AGC);
    notice(false, "AD936x settings back to the defaults");
}

namespace {

// A refused change is answered with the configuration, to that page alone, so its control returns
// to the stored value. An accepted one is stored without a reply from here.
void handle_set(int c, const cJSON* msg)
{
    const cJSON* k = cJSON_GetObjectItemCaseSensitive(msg, "k");
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(msg, "v");
    if (!cJSON_IsString(k)) {
        cfg_send(c);
        return;
    }
    // The key is checked before the value, so a locked page learns nothing about whether its value
    // would have been valid.
    if (setting_needs_key(k->valuestring) && !client_unlocked(c)) {
        note_to(c, "This setting needs the API key: unlock the page with it first");
        cfg_send(c);
        return;
    }
    JsonPtr clean = cfg_validate(k->valuestring, v);
    if (!clean) {
        cfg_send(c);
        return;
    }
    cfg_set_json(k->valuestring, clean.get());
}

void handle_auth(int c, const cJSON* msg)
{
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(msg, "key");
    bool ok = false;
    if (cJSON_IsString(key)) {
        // A paced try is answered, and the page's next messages are taken, when its time comes.
        if (int64_t due = web_key_pace(c); due > now_ms())
            web_hold(c, due);
        ok = web_key_try(c, key->valuestring) == WebKey::ok;
    }
    if (c >= 0 && c < WEB_SLOTS)
        unlocked[c] = ok;
    if (!ok)
        note_to(c, "API key wrong");
    // The page shows whether it is unlocked: an answer either way, to the asking page only.
    ws_send(c, ok ? "{\"t\":\"auth\",\"ok\":true}" : "{\"t\":\"auth\",\"ok\":false}");
}

// Runs as the close hook; the second argument is not needed.
void forget_socket(int c, int)
{
    if (c >= 0 && c < WEB_SLOTS)
        unlocked[c] = false;
}

// The verb as the notice quotes it: printable ASCII only, cut short, so that any text a
// client sends comes back as valid UTF-8 of bounded length.
std::string printable_verb(std::string_view verb)
{
    constexpr size_t MAX_QUOTED = 40;
    std::string out;
    for (char ch : verb) {
        // Tested before adding, so exactly 40 characters pass uncut and longer text ends at 43
        // with the dots. Each byte outside printable ASCII becomes one question mark, so a
        // two-byte letter shows as two.
        if (out.size() >= MAX_QUOTED) {
            out += "...";
            break;
        }
        auto c = static_cast<unsigned char>(ch);
        out += c >= 0x20 && c <= 0x7E ? ch : '?';
    }
    return out;
}

// What the page is told of a "net_apply" member that is no address or host name.
std::string network_refusal(const char* member)
{
    const char* form = strcmp(member, "host") == 0 ? "no host name (letters, digits and '-', 1 .. 63)"
                                                   : "no IPv4 address (four numbers 0 .. 255 with dots)";
    return std::string("Network: \"") + member + "\" is " + form + ", nothing changed";
}

// What a command carries, read once for whichever verb it names.
struct VerbCall {
    std::optional<int> client;    // the page that asked; none for the REST API and the box
    const cJSON* act = nullptr;   // the whole command
    const cJSON* v = nullptr;     // its "v", as sent
    std::optional<double> number; // "v" when it is a finite number
    std::optional<int> nr;        // "nr" truncated, when it is 1 .. 31
    std::string text;             // the row's text member when it is a string, else empty
};

// What a command must carry for its verb to run at all; without it nothing happens.
enum VerbNeeds : unsigned {
    NEEDS_NOTHING = 0,
    NEEDS_NUMBER = 1 << 0, // "v" a finite number
    NEEDS_SWITCH = 1 << 1, // "v" true or false
    NEEDS_PAGE = 1 << 2,   // asked by a page: the per-socket verbs do nothing for the REST API
    NEEDS_MEMORY = 1 << 3, // "nr" 1 .. 31
    NEEDS_TEXT = 1 << 4,   // the row's text member is a string
};

enum class VerbKey { open, key };

// One page verb. A new verb is one row here and its handler.
struct Verb {
    const char* verb;
    // key: it changes the network, the firmware or the whole configuration, so with a
    // stored API key a socket must have shown it first (the box may not run it at all).
    VerbKey key = VerbKey::open;
    unsigned needs = NEEDS_NOTHING;
    const char* text = nullptr; // the member read into VerbCall::text
    void (*run)(const VerbCall& call);
};

void run_net_apply(const VerbCall& call)
{
    const cJSON* net = cJSON_GetObjectItemCaseSensitive(call.act, "net");
    if (const char* refused = cJSON_IsObject(net) ? net_refused_member(net) : nullptr)
        note_to(call.client, network_refusal(refused).c_str());
    else
        action_net_apply(net);
}

void run_mac_set(const VerbCall& call)
{
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(call.act, "mac");
    if (cJSON_IsString(mac))
        action_mac_set(std::string(mac->valuestring));
    else if (!mac || cJSON_IsNull(mac))
        action_mac_set(std::nullopt);
}

ScopeSelection scope_selection_of(const cJSON* act)
{
    constexpr const char* SCOPE_MEMBERS[6] = {"v", "f", "l", "z", "c", "r"};
    return action_scope_selection(act, SCOPE_MEMBERS);
}

constexpr Verb VERBS[] = {
    {.verb = "step", .needs = NEEDS_NUMBER, .run = [](const VerbCall& c) { action_step(*c.number); }},
    {.verb = "zoek", .needs = NEEDS_NUMBER, .run = [](const VerbCall& c) { action_seek(*c.number > 0); }},
    {.verb = "rf", .needs = NEEDS_NUMBER, .run = [](const VerbCall& c) { action_tune_rf(c.client, *c.number); }},
    {.verb = "vind", .run = [](const VerbCall&) { action_find(); }},
    {.verb = "stop", .run = [](const VerbCall&) { action_stop(); }},
    {.verb = "ms_reset", .run = [](const VerbCall&) { action_ms_restart(); }},
    {.verb = "ad_defaults", .run = [](const VerbCall&) { action_ad_defaults(); }},
    {.verb = "d1",
     .needs = NEEDS_PAGE | NEEDS_SWITCH,
     .run = [](const VerbCall& c) { preview_d1_set(*c.client, cJSON_IsTrue(c.v)); }},
    // Without a number the calibration still starts, at 0 mV.
    {.verb = "wfm_ijk", .run = [](const VerbCall& c) { report("wfm_ijk", scope_calibrate(c.number.value_or(0))); }},
    {.verb = "wfm", .run = [](const VerbCall& c) { action_scope_select(scope_selection_of(c.act)); }},
    {.verb = "audio",
     .needs = NEEDS_PAGE | NEEDS_SWITCH,
     .run = [](const VerbCall& c) { ws_set_audio(*c.client, cJSON_IsTrue(c.v)); }},
    // A save without a name stores an empty one.
    {.verb = "mem_save",
     .needs = NEEDS_MEMORY,
     .text = "naam",
     .run = [](const VerbCall& c) { action_mem_save(*c.nr, c.text); }},
    {.verb = "mem_name",
     .needs = NEEDS_MEMORY | NEEDS_TEXT,
     .text = "naam",
     .run = [](const VerbCall& c) { action_mem_name(*c.nr, c.text); }},
    {.verb = "mem_erase", .needs = NEEDS_MEMORY, .run = [](const VerbCall& c) { action_mem_erase(*c.nr); }},
    {.verb = "mem_load", .needs = NEEDS_MEMORY, .run = [](const VerbCall& c) { action_mem_load(*c.nr); }},
    {.verb = "net_apply", .key = VerbKey::key, .run = run_net_apply},
    // No "mac" (or null) asks for a new random one, as an empty text does.
    {.verb = "mac_set", .key = VerbKey::key, .run = run_mac_set},
    {.verb = "defaults", .key = VerbKey::key, .run = [](const VerbCall&) { action_defaults(); }},
    {.verb = "restore",
     .key = VerbKey::key,
     .run = [](const VerbCall& c) { action_restore(cJSON_GetObjectItemCaseSensitive(c.act, "data")); }},
    {.verb = "fw_check", .run = [](const VerbCall&) { action_fw_check(); }},
    {.verb = "fw_install",
     .key = VerbKey::key,
     .needs = NEEDS_TEXT,
     .text = "versie",
     .run = [](const VerbCall& c) { action_fw_install(c.text); }},
    {.verb = "ctrl_fw_install",
     .key = VerbKey::key,
     .needs = NEEDS_TEXT,
     .text = "versie",
     .run = [](const VerbCall& c) { action_ctrl_fw_install(c.text); }},
    {.verb = "fw_rollback", .key = VerbKey::key, .run = [](const VerbCall&) { action_fw_rollback(); }},
    {.verb = "fw_remove", .key = VerbKey::key, .run = [](const VerbCall&) { action_fw_remove(); }},
    {.verb = "reboot", .key = VerbKey::key, .run = [](const VerbCall&) { action_reboot(); }},
};

const Verb* find_verb(std::string_view verb)
{
    for (const Verb& v : VERBS)
        if (verb == v.verb)
            return &v;
    return nullptr;
}

// The command as the row's handler sees it; nothing when it lacks what the row needs.
std::optional<VerbCall> call_for(const Verb& row, std::optional<int> client, const cJSON* act)
{
    VerbCall call;
    call.client = client;
    call.act = act;
    call.v = cJSON_GetObjectItemCaseSensitive(act, "v");
    call.number = finite_number(call.v);
    call.nr = memory_number(act);
    std::optional<std::string> text = row.text ? string_member(act, row.text) : std::nullopt;
    if (((row.needs & NEEDS_NUMBER) && !call.number) || ((row.needs & NEEDS_SWITCH) && !cJSON_IsBool(call.v)) ||
        ((row.needs & NEEDS_PAGE) && !client) || ((row.needs & NEEDS_MEMORY) && !call.nr) ||
        ((row.needs & NEEDS_TEXT) && !text))
        return std::nullopt;
    call.text = text.value_or("");
    return call;
}

} // namespace

bool action_needs_key(const char* verb)
{
    const Verb* row = find_verb(verb);
    return row && row->key == VerbKey::key;
}

bool setting_needs_key(const char* key)
{
    const SettingDesc* d = cfg_setting(key);
    return d && d->needs_key;
}

void action(std::optional<int> client, const cJSON* act)
{
    const cJSON* verb_item = cJSON_GetObjectItemCaseSensitive(act, "a");
    if (!cJSON_IsString(verb_item))
        return;
    std::string_view verb(verb_item->valuestring);
    const Verb* row = find_verb(verb);
    if (!row) {
        // A page and a daemon that disagree on a verb show it at once instead of a dead
        // button; only the page that asked hears it (the box and the REST API never do).
        if (client)
            note_to(client, ("unknown action \"" + printable_verb(verb) + "\"").c_str());
        return;
    }
    if (row->key == VerbKey::key && !client_unlocked(client)) {
        note_to(client, "This needs the API key: unlock the page with it first");
        return;
    }
    if (auto call = call_for(*row, client, act))
        row->run(*call);
}

// Text that does not parse gives a null document, for which cJSON's lookup returns null, so it
// ends at the type check like a message without "t". The length is passed along because the text
// need not end in a zero byte.
void page_message(int c, const char* text, size_t len)
{
    JsonPtr msg(cJSON_ParseWithLength(text, len));
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(msg.get(), "t");
    if (!cJSON_IsString(t))
        return;
    if (strcmp(t->valuestring, "set") == 0)
        handle_set(c, msg.get());
    else if (strcmp(t->valuestring, "act") == 0)
        action(c, msg.get());
    else if (strcmp(t->valuestring, "auth") == 0)
        handle_auth(c, msg.get());
}

void action_set_shell_runner(ShellRunner runner) { shell_runner = std::move(runner); }

// Both registrations belong together: messages can unlock a slot, and the close hook locks it
// again.
void action_start()
{
    ws_set_page_handler(page_message);
    web_add_close_hook(forget_socket);
}

// Locks the slots again but leaves a replaced shell runner in place.
void action_reset_for_test()
{
    for (bool& u : unlocked)
        u = false;
}
