// The REST API's route table and dispatch: the body parsed once, browser requests of
// other sites refused, the key rule of each route, and the answers in the API's form.
#include "web/rest/routes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/utf8.h"
#include "web/http.h"
#include "web/key.h"
#include "web/rest.h"

namespace {

enum class KeyRule { open, key };

// One route: "{nr}" stands for a memory number, "{section}" for a settings section.
struct Route {
    const char* method;
    const char* path;
    KeyRule key;
    RestHandler handler;
};
constexpr Route ROUTES[] = {
    {"GET", "/status", KeyRule::open, rest_get_status},
    {"GET", "/status/history", KeyRule::open, rest_get_status_history},
    {"GET", "/openapi.yaml", KeyRule::open, rest_get_openapi},
    {"POST", "/tuner/tune", KeyRule::open, rest_post_tune},
    {"POST", "/tuner/step", KeyRule::open, rest_post_step},
    {"POST", "/tuner/seek", KeyRule::open, rest_post_seek},
    {"DELETE", "/tuner/seek", KeyRule::open, rest_delete_seek},
    {"POST", "/magicsync/restart", KeyRule::open, rest_post_ms_restart},
    {"POST", "/ad936x/defaults", KeyRule::open, rest_post_ad_defaults},
    {"GET", "/spectrum", KeyRule::open, rest_get_spectrum},
    {"PUT", "/scopes/select", KeyRule::open, rest_put_scopes},
    {"GET", "/preview.jpg", KeyRule::open, rest_get_preview},
    {"GET", "/memories", KeyRule::open, rest_get_memories},
    {"GET", "/network", KeyRule::open, rest_get_network},
    {"PUT", "/network", KeyRule::key, rest_put_network},
    {"PUT", "/network/mac", KeyRule::key, rest_put_mac},
    {"GET", "/firmware", KeyRule::open, rest_get_firmware},
    {"POST", "/firmware/check", KeyRule::open, rest_post_fw_check},
    {"POST", "/firmware/install", KeyRule::key, rest_post_fw_install},
    {"POST", "/firmware/rollback", KeyRule::key, rest_post_fw_rollback},
    {"GET", "/controller", KeyRule::open, rest_get_controller},
    {"POST", "/controller/firmware/install", KeyRule::key, rest_post_ctrl_fw_install},
    {"POST", "/controller/firmware", KeyRule::key, rest_post_ctrl_fw},
    {"GET", "/system", KeyRule::open, rest_get_system},
    {"POST", "/system/reboot", KeyRule::key, rest_post_reboot},
    {"POST", "/system/defaults", KeyRule::key, rest_post_defaults},
    {"GET", "/system/backup", KeyRule::open, rest_get_backup},
    {"PUT", "/system/backup", KeyRule::key, rest_put_backup},
    {"GET", "/memories/{nr}", KeyRule::open, rest_get_memory},
    {"PUT", "/memories/{nr}", KeyRule::open, rest_put_memory},
    {"PATCH", "/memories/{nr}", KeyRule::open, rest_patch_memory},
    {"DELETE", "/memories/{nr}", KeyRule::open, rest_delete_memory},
    {"POST", "/memories/{nr}/load", KeyRule::open, rest_post_memory_load},
    {"GET", "/{section}", KeyRule::open, rest_get_section},
    // The firmware server decides what the board installs.
    {"PATCH", "/firmware/settings", KeyRule::key, rest_patch_section},
    {"PATCH", "/{section}", KeyRule::open, rest_patch_section},
};
// The raw image route: its body is not JSON.
constexpr const char* RAW_BODY_PATH = "/controller/firmware";
// Paths where a method the table does not list is 405 rather than an unknown path.
constexpr const char* RESOURCE_PATHS[] = {"/memories", "/memories/{nr}", "/{section}"};

enum class Match { no, yes, bad_nr };

// Matches path against pattern, filling the parameter into r. A memory number outside
// 1..31 is bad whatever follows it; it is read with range checks, so no digit string
// overflows.
Match match(const char* pattern, std::string_view path, RestRequest& r)
{
    std::string_view p(pattern);
    size_t open = p.find('{');
    if (open == std::string_view::npos)
        return p == path ? Match::yes : Match::no;
    std::string_view prefix = p.substr(0, open), suffix = p.substr(p.find('}') + 1);
    std::string_view param = p.substr(open + 1, p.find('}') - open - 1);
    if (path.substr(0, prefix.size()) != prefix)
        return Match::no;
    std::string_view s = path.substr(prefix.size());
    if (param == "section") {
        if (!suffix.empty() || !rest_is_section(std::string(s)))
            return Match::no;
        for (const char* sec : REST_SECTIONS)
            if (s == sec)
                r.section = sec;
        return Match::yes;
    }
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    size_t digits_at = i;
    long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        if (value <= 1000)
            value = value * 10 + (s[i] - '0'); // anything above 1000 is out of range anyway
    if (i == digits_at)
        return Match::no;
    if (negative || value < 1 || value > MEM_PLACES)
        return Match::bad_nr;
    if (s.substr(i) != suffix)
        return Match::no;
    r.nr = int(value);
    return Match::yes;
}

// Requests that change something; a browser page of another site may send none of them.
bool changes(std::string_view method) { return method != "GET"; }

JsonPtr error_object(const char* err, const std::string& message, const char* field)
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "code", err);
    cJSON_AddStringToObject(o.get(), "message", message.c_str());
    if (field)
        cJSON_AddStringToObject(o.get(), "field", field);
    return o;
}

void respond_json_with(int c, int code, const cJSON* obj, const char* extra_headers)
{
    std::string text = json_print(obj);
    // Names from a request body or a hand-edited memories file may carry bytes that are
    // not UTF-8; a JSON answer never does (the frames of the channels are repaired alike).
    if (!utf8_valid(text.data(), text.size()))
        text = utf8_repair(text.data(), text.size());
    web_respond_with(c, code, "application/json", extra_headers, text.data(), text.size());
}

void dispatch(RestRequest& r)
{
    std::vector<std::string_view> allowed; // the methods the path serves, when it is not this one
    for (const Route& route : ROUTES) {
        Match m = match(route.path, r.path, r);
        if (m == Match::bad_nr) {
            rest_respond_error(r.c, 404, "not_found", "Memories are 1 .. 31", "nr");
            return;
        }
        if (m == Match::no)
            continue;
        if (r.method != route.method) {
            // "/firmware/settings" matches two PATCH routes; each method is listed once.
            if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end())
                allowed.push_back(route.method);
            continue;
        }
        if (route.key == KeyRule::key) {
            WebKey k = web_key_try(r.c, r.key);
            if (k == WebKey::none_stored) {
                rest_respond_error(r.c, 401, "unauthorized", "No API key set: set one under System on the web page");
                return;
            }
            if (k == WebKey::wrong) {
                rest_respond_error(r.c, 401, "unauthorized", "API key missing or wrong");
                return;
            }
        }
        route.handler(r);
        return;
    }
    bool resource = false;
    for (const char* path : RESOURCE_PATHS) {
        RestRequest probe = r;
        resource = resource || match(path, r.path, probe) == Match::yes;
    }
    // A 405 names what the path serves, as HTTP asks of it.
    if (resource && !allowed.empty()) {
        std::string allow = "Allow: ";
        for (size_t i = 0; i < allowed.size(); i++)
            allow += (i ? ", " : "") + std::string(allowed[i]);
        allow += "\r\n";
        JsonPtr e = error_object("method", "Method not allowed", nullptr);
        respond_json_with(r.c, 405, e.get(), allow.c_str());
        return;
    }
    rest_not_found(r.c);
}

} // namespace

void rest_respond_json(int c, int code, const cJSON* obj) { respond_json_with(c, code, obj, ""); }

void rest_respond_empty(int c, int code) { web_respond(c, code, "application/json", "", 0); }

void rest_respond_error(int c, int code, const char* err, const std::string& message, const char* field)
{
    JsonPtr o = error_object(err, message, field);
    rest_respond_json(c, code, o.get());
}

void rest_respond_wrong_type(int c, const char* member) { rest_respond_error(c, 400, "bad_value", "Wrong type or unknown value", member); }

void rest_respond_section(int c, const char* section)
{
    JsonPtr s = rest_section_object(section);
    rest_respond_json(c, 200, s.get());
}

void rest_not_found(int c) { rest_respond_error(c, 404, "not_found", "Unknown path"); }

const cJSON* rest_need_object(const RestRequest& r)
{
    if (!cJSON_IsObject(r.body)) {
        rest_respond_error(r.c, 400, "bad_json", "Body must be a JSON object");
        return nullptr;
    }
    return r.body;
}

std::vector<std::string> rest_routes()
{
    std::vector<std::string> out;
    auto add = [&out](std::string route) {
        for (const std::string& r : out)
            if (r == route)
                return;
        out.push_back(std::move(route));
    };
    for (const Route& r : ROUTES) {
        std::string path = r.path;
        if (path == "/{section}") {
            for (const char* s : REST_SECTIONS)
                add(std::string(r.method) + " /" + s);
        } else {
            add(std::string(r.method) + " " + path);
        }
    }
    return out;
}

void rest_request(const WebRequest& w)
{
    RestRequest r;
    r.c = w.c;
    r.method = w.method;
    r.path = w.path;
    r.raw = w.body;
    r.raw_len = w.body_len;
    r.key = w.api_key;
    r.query = w.query;
    r.head = w.head;
    if (changes(r.method) && web_cross_site(w.head)) {
        rest_respond_error(r.c, 403, "forbidden", "Cross-site request refused");
        return;
    }
    // Reads too: a page that rebinds its own name to the board would read the key-free data.
    if (!web_host_allowed(w.head)) {
        rest_respond_error(r.c, 403, "forbidden", "Host names no address or name of this board");
        return;
    }
    JsonPtr parsed;
    if (w.body_len > 0 && r.path != RAW_BODY_PATH) {
        const char* text = reinterpret_cast<const char*>(w.body);
        const char* end = nullptr;
        parsed.reset(cJSON_ParseWithLengthOpts(text, w.body_len, &end, false));
        // cJSON stops after the first value; anything but blanks after it is not JSON.
        for (const char* p = end; parsed && p < text + w.body_len; p++)
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
                parsed.reset();
        if (!parsed) {
            rest_respond_error(r.c, 400, "bad_json", "Body is not valid JSON");
            return;
        }
        r.body = parsed.get();
    }
    dispatch(r);
}
