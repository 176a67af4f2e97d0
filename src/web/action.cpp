// The web page's commands: "set" changes one setting, "act" runs an action, "auth" unlocks
// the key-protected operations of a socket. The dispatcher is also the REST API's way in.
#include "web/action.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/cfg.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/board.h"
#include "rx/receiver.h"
#include "rx/search.h"
#include "rx/tune.h"
#include "web/http.h"
#include "web/ws.h"

namespace {

// Operations that change the network, the firmware or the whole configuration: with a
// stored API key a socket must have shown it first.
constexpr const char* KEY_VERBS[] = {"net_apply", "mac_set",  "fw_install", "fw_rollback",
                                     "ctrl_fw_install", "reboot", "defaults", "restore"};

bool unlocked[WEB_SLOTS] = {};
ShellRunner shell_runner = [](const char* command) {
    if (system(command) != 0)
        log_warn("opdracht mislukt: %s", command);
};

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
    return v->valuedouble;
}

std::optional<int> memory_number(const cJSON* act)
{
    auto n = finite_number(cJSON_GetObjectItemCaseSensitive(act, "nr"));
    if (!n || *n < 1 || *n >= 32)
        return std::nullopt;
    return int(std::trunc(*n));
}

std::string filtered_name(const cJSON* v, bool allow_quote_backslash)
{
    std::string out;
    if (!cJSON_IsString(v))
        return out;
    for (const char* p = v->valuestring; *p && out.size() < 11; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E)
            continue;
        if (!allow_quote_backslash && (c == '"' || c == '\\'))
            continue;
        out += char(c);
    }
    return out;
}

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

bool client_unlocked(std::optional<int> client)
{
    if (!client || cfg_str("api_key").empty())
        return true;
    return *client >= 0 && *client < WEB_SLOTS && unlocked[*client];
}

void apply_receiver()
{
    if (bank_present())
        receiver_apply_all();
}

double rounded6(double v) { return std::round(v * 1000000) / 1000000; }

void act_rf(std::optional<int> client, const cJSON* act)
{
    auto v = finite_number(cJSON_GetObjectItemCaseSensitive(act, "v"));
    if (!v)
        return;
    double sdr = rf_to_sdr(*v);
    if (sdr >= SDR_MIN_MHZ && sdr <= SDR_MAX_MHZ) {
        cfg_set_num("f", rounded6(sdr));
        cfg_apply("f");
    } else {
        notice(true, "%s MHz needs the SDR at %s MHz: outside %d … %d MHz", number_nl(3, *v), number_nl(3, sdr),
               int(SDR_MIN_MHZ), int(SDR_MAX_MHZ));
    }
    send_cfg_to(client);
}

void act_mem_save(const cJSON* act)
{
    auto nr = memory_number(act);
    if (!nr)
        return;
    JsonPtr m(cJSON_CreateObject());
    cJSON_AddStringToObject(m.get(), "naam",
                            filtered_name(cJSON_GetObjectItemCaseSensitive(act, "naam"), false).c_str());
    for (const SettingDesc* d : cfg_memory_settings())
        if (JsonPtr v = cfg_get_json(d->key))
            cJSON_AddItemToObject(m.get(), d->key, v.release());
    cJSON_AddNumberToObject(m.get(), "frf", rounded6(sdr_to_rf(cfg_num("f"))));
    cJSON_ReplaceItemInArray(mem_doc(), *nr - 1, m.release());
    mem_mark_dirty();
    cfg_set_num("mem_act", *nr);
    send_mem_all();
    notice(false, "Saved to M%02d", *nr);
}

const cJSON* stored_memory(int nr)
{
    const cJSON* m = cJSON_GetArrayItem(mem_doc(), nr - 1);
    return cJSON_IsObject(m) ? m : nullptr;
}

void act_mem_name(const cJSON* act)
{
    auto nr = memory_number(act);
    const cJSON* naam = cJSON_GetObjectItemCaseSensitive(act, "naam");
    if (!nr || !cJSON_IsString(naam) || !stored_memory(*nr))
        return;
    cJSON* m = cJSON_GetArrayItem(mem_doc(), *nr - 1);
    cJSON* name = cJSON_CreateString(filtered_name(naam, true).c_str());
    if (cJSON_GetObjectItemCaseSensitive(m, "naam"))
        cJSON_ReplaceItemInObjectCaseSensitive(m, "naam", name);
    else
        cJSON_AddItemToObject(m, "naam", name);
    mem_mark_dirty();
    send_mem_all();
}

void act_mem_erase(const cJSON* act)
{
    auto nr = memory_number(act);
    if (!nr)
        return;
    cJSON_ReplaceItemInArray(mem_doc(), *nr - 1, cJSON_CreateNull());
    mem_mark_dirty();
    send_mem_all();
    if (cfg_num("mem_act") == *nr)
        cfg_set_num("mem_act", 0);
}

void act_mem_load(const cJSON* act)
{
    auto nr = memory_number(act);
    if (!nr)
        return;
    const cJSON* stored = stored_memory(*nr);
    if (!stored)
        return;
    JsonPtr m(cJSON_Duplicate(stored, true)); // settings changes below must not touch it
    if (!cJSON_GetObjectItemCaseSensitive(m.get(), "mod"))
        cfg_set_str("mod", "fm");
    if (!cJSON_GetObjectItemCaseSensitive(m.get(), "vbw"))
        cfg_set_str("vbw", "5");
    if (!cJSON_GetObjectItemCaseSensitive(m.get(), "rf_in"))
        cfg_set_num("rf_in", 1);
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
        cfg_set_num("lnb", 0);
    cfg_set_num("mem_act", *nr);
    cfg_mark_dirty();
    apply_receiver();
    if (tune_to)
        tune_memory(*tune_to);
    osd_auto_window_start();
    display_flags_apply();
    lnb_log();
    const cJSON* naam = cJSON_GetObjectItemCaseSensitive(m.get(), "naam");
    notice(false, "Memory M%02d loaded: %s", *nr, cJSON_IsString(naam) ? naam->valuestring : "");
}

void act_defaults()
{
    cfg_reset_to_defaults();
    apply_receiver();
    lnb_log();
    notice(false, "Factory defaults restored (network and LNB list unchanged)");
}

void act_restore(const cJSON* act)
{
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(act, "data");
    const cJSON* cfg = cJSON_GetObjectItemCaseSensitive(data, "cfg");
    if (cJSON_IsObject(cfg)) {
        JsonPtr copy(cJSON_Duplicate(cfg, true));
        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "net");
        // A backup never carries the key: one taken from a page's masked copy would wipe it.
        cJSON_DeleteItemFromObjectCaseSensitive(copy.get(), "api_key");
        cfg_merge(copy.get());
        cfg_mark_dirty();
        apply_receiver();
    }
    const cJSON* mems = cJSON_GetObjectItemCaseSensitive(data, "mems");
    if (cJSON_IsArray(mems)) {
        for (int i = 0; i < MEM_PLACES; i++) {
            const cJSON* el = cJSON_GetArrayItem(mems, i);
            const cJSON* naam = cJSON_GetObjectItemCaseSensitive(el, "naam");
            cJSON* place;
            if (cJSON_IsObject(el) && cJSON_IsString(naam)) {
                place = cJSON_CreateObject();
                cJSON_AddStringToObject(place, "naam", filtered_name(naam, false).c_str());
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

void act_reboot()
{
    notice(false, "The board is restarting…");
    if (!fake_board())
        shell_runner("(sleep 1; reboot) &");
}

void act_ad_defaults()
{
    cfg_set_bool("fpga_fir_off", false);
    cfg_set_bool("ad_fir_off", true);
    cfg_set_bool("ad_follow", false);
    cfg_set_bool("ana_follow", false);
    cfg_set_str("ana_bw", "56");
    cfg_set_str("agc", "slow_attack");
    cfg_apply("ana_bw");
    cfg_apply("agc");
    notice(false, "AD936x settings back to the defaults");
}

void handle_set(int c, const cJSON* msg)
{
    const cJSON* k = cJSON_GetObjectItemCaseSensitive(msg, "k");
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(msg, "v");
    if (!cJSON_IsString(k)) {
        cfg_send(c);
        return;
    }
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
    bool ok = cJSON_IsString(key) && !cfg_str("api_key").empty() && api_key_matches(key->valuestring);
    if (c >= 0 && c < WEB_SLOTS)
        unlocked[c] = ok;
    if (!ok)
        note_to(c, "API key wrong");
}

void forget_socket(int c, int)
{
    if (c >= 0 && c < WEB_SLOTS)
        unlocked[c] = false;
}

} // namespace


bool action_needs_key(const char* verb)
{
    for (const char* v : KEY_VERBS)
        if (strcmp(v, verb) == 0)
            return true;
    return false;
}

bool setting_needs_key(const char* key)
{
    const SettingDesc* d = cfg_setting(key);
    return d && d->needs_key;
}

bool api_key_matches(const char* presented)
{
    std::string stored = cfg_str("api_key");
    size_t plen = strlen(presented);
    // Every byte of the longer text is looked at, so the time says nothing about the key.
    size_t n = std::max(stored.size(), plen);
    unsigned diff = stored.size() != plen;
    for (size_t i = 0; i < n; i++) {
        unsigned char a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
        unsigned char b = i < plen ? static_cast<unsigned char>(presented[i]) : 0;
        diff |= unsigned(a ^ b);
    }
    return diff == 0 && !stored.empty();
}

void action(std::optional<int> client, const cJSON* act)
{
    const cJSON* verb_item = cJSON_GetObjectItemCaseSensitive(act, "a");
    if (!cJSON_IsString(verb_item))
        return;
    std::string_view verb(verb_item->valuestring);
    if (action_needs_key(verb_item->valuestring) && !client_unlocked(client)) {
        note_to(client, "This needs the API key: unlock the page with it first");
        return;
    }
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(act, "v");

    if (verb == "step") {
        auto mhz = finite_number(v);
        if (mhz && std::fabs(*mhz) <= 100)
            tune_step(boven() ? -*mhz : *mhz);
    } else if (verb == "zoek") {
        auto dir = finite_number(v);
        if (dir)
            search_start((*dir > 0) != boven() ? 1 : -1);
    } else if (verb == "rf") {
        act_rf(client, act);
    } else if (verb == "vind") {
        search_start(0);
    } else if (verb == "stop") {
        search_stop();
    } else if (verb == "ms_reset") {
        if (bank_present())
            sync_restart();
    } else if (verb == "ad_defaults") {
        act_ad_defaults();
    } else if (verb == "d1" || verb == "wfm_ijk" || verb == "wfm") {
        // Full-size previews and the scopes: connected with the picture pipeline.
    } else if (verb == "audio") {
        if (client && cJSON_IsBool(v))
            ws_set_audio(*client, cJSON_IsTrue(v));
    } else if (verb == "mem_save") {
        act_mem_save(act);
    } else if (verb == "mem_name") {
        act_mem_name(act);
    } else if (verb == "mem_erase") {
        act_mem_erase(act);
    } else if (verb == "mem_load") {
        act_mem_load(act);
    } else if (verb == "net_apply" || verb == "mac_set") {
        // Network and MAC address: connected with the network service.
    } else if (verb == "defaults") {
        act_defaults();
    } else if (verb == "restore") {
        act_restore(act);
    } else if (verb == "fw_check" || verb == "fw_install" || verb == "ctrl_fw_install" || verb == "fw_rollback" ||
               verb == "fw_remove") {
        // Firmware: connected with the firmware services.
    } else if (verb == "reboot") {
        act_reboot();
    }
}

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

void action_start()
{
    ws_set_page_handler(page_message);
    web_add_close_hook(forget_socket);
}

void action_reset_for_test()
{
    for (bool& u : unlocked)
        u = false;
}
