// The REST API under "/api/v1": its routes and key rule, the status object with long
// names, the settings sections, the snapshot wait and the publishing of the REST channels.
#include "web/rest.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "core/version.h"
#include "rx/tune.h"
#include "web/action.h"
#include "web/http.h"
#include "web/status.h"
#include "web/ws.h"

// Translates between the short keys used by the settings, memories and status message and the long
// names REST clients see. rest_request parses the body and dispatch picks a handler from the route
// table, the memory paths or the section paths; handlers change things through run_action or
// cfg_set_json and answer with the respond functions. rest_step runs beside this: it publishes to
// subscribed channels and finishes the one snapshot request that get_preview leaves open. Hooks
// set by other modules supply network, firmware, controller, system, spectrum and picture data.
// rest_start must have run before requests and channel snapshots arrive here.
const char* const REST_SECTIONS[REST_SECTION_COUNT] = {
    "tuner",  "lnb",    "video", "preview",           "magicsync", "audio", "ad936x", "spectrum/settings",
    "vban",   "stream", "system/settings", "firmware/settings",
};

namespace {

// The long names of the settings, section by section in the order each section shows them.
struct LongName {
    // Has to equal an entry of REST_SECTIONS exactly, since the sections are put together by
    // comparing this text.
    const char* section;
    const char* name;
    const char* key;
};
// A setting without a row here does not appear in a section, is refused by PATCH as an unknown
// field and is left out of a shown memory. Adding a row therefore makes a setting readable and
// writable at once. The "f" row has an extra role: section_from and publish_settings add the RF
// frequency when they reach it.
constexpr LongName LONG_NAMES[] = {
    {"tuner", "sdrFrequencyMhz", "f"},
    {"tuner", "fineKhz", "fijn"},
    {"tuner", "rfInput", "rf_in"},
    {"tuner", "filterMhz", "filter"},
    {"tuner", "automagic", "auto"},
    {"tuner", "seekFilter", "vang"},
    {"tuner", "autoFind", "find_auto"},
    {"tuner", "seekFilterMhz", "vang_bw"},
    {"tuner", "gainMode", "agc"},
    {"tuner", "gainDb", "gain"},
    {"tuner", "afc", "afc"},
    {"lnb", "activeLnbId", "lnb"},
    {"lnb", "polarization", "pol"},
    {"lnb", "tone22kHz", "tone"},
    {"lnb", "lnbs", "lnbs"},
    {"video", "modulation", "mod"},
    {"video", "videoBandwidthMhz", "vbw"},
    {"video", "clamping", "clamp"},
    {"video", "scopeSource", "wfm_src"},
    {"video", "invert", "inv"},
    {"video", "deemphasisOff", "deemph_off"},
    {"video", "aspect", "aspect"},
    {"video", "dacFilter", "dac_filt"},
    {"video", "dacClockInvert", "dac_cinv"},
    {"video", "testSignal", "colorbar"},
    {"video", "testSignalFull", "cb_ramp"},
    {"video", "noiseFilter", "dac_tnr"},
    {"video", "noiseFilterSplit", "dac_tnr_split"},
    {"video", "noiseFilterLevel", "dac_tnr_lvl"},
    {"video", "noiseFilterContrast", "dac_tnr_contrast"},
    {"preview", "enabled", "prev"},
    {"preview", "format", "prev_fmt"},
    {"preview", "combFilter", "prev_comb"},
    {"preview", "rawComposite", "prev_raw"},
    {"preview", "framesPerSecond", "prev_fps"},
    {"preview", "jpegQuality", "prev_q"},
    {"preview", "saturationPercent", "prev_sat"},
    {"preview", "hueDegrees", "prev_hue"},
    {"preview", "noiseFilter", "prev_tnr"},
    {"preview", "chromaLineFilter", "prev_cfilt"},
    {"preview", "combFilter3d", "prev_3d"},
    {"preview", "motionThreshold3d", "prev_3d_t"},
    {"preview", "sharpness", "prev_sharp"},
    {"magicsync", "enabled", "ms"},
    {"magicsync", "osd", "ms_osd"},
    {"magicsync", "osdAuto", "osd_auto"},
    {"magicsync", "osdLine1", "osd_u1"},
    {"magicsync", "osdLine1Text", "osd_u1_txt"},
    {"magicsync", "osdLine2", "osd_u2"},
    {"magicsync", "osdLine2Text", "osd_u2_txt"},
    {"magicsync", "noBurst", "ms_noburst"},
    {"magicsync", "syncDepth", "ms_sync"},
    {"magicsync", "fixedGain", "ms_gainfix"},
    {"magicsync", "gain", "ms_gain"},
    {"magicsync", "testPictureOff", "ms_cont_off"},
    {"magicsync", "testVMaskOff", "ms_mask_off"},
    {"audio", "source", "snd"},
    {"audio", "nicam585", "nc585"},
    {"audio", "fmLeftMhz", "f1"},
    {"audio", "fmRightMhz", "f2"},
    {"audio", "fmDeviationKhz", "fm_dev"},
    {"audio", "fmDeemphasisUs", "fm_tau"},
    {"audio", "nicamVolumeDb", "vol_nc"},
    {"audio", "fmVolumeDb", "vol_fm"},
    {"audio", "nicamMirror", "nc_mirror"},
    {"audio", "nicamTest", "nc_test"},
    {"audio", "fallbackHoldMs", "back_hold"},
    {"audio", "fallbackBitErrors", "back_err"},
    {"audio", "squelch", "sql"},
    {"audio", "squelchSnrDb", "sql_sn"},
    {"ad936x", "fpgaFirOff", "fpga_fir_off"},
    {"ad936x", "ad936xFirOff", "ad_fir_off"},
    {"ad936x", "ad936xFirFollows", "ad_follow"},
    {"ad936x", "analogFollows", "ana_follow"},
    {"ad936x", "analogBandwidthMhz", "ana_bw"},
    {"ad936x", "iShift", "rx_ish"},
    {"ad936x", "qShift", "rx_qsh"},
    {"ad936x", "swapIq", "rx_swap"},
    {"ad936x", "negateQ", "rx_negq"},
    {"spectrum/settings", "enabled", "spec"},
    {"spectrum/settings", "source", "spec_src"},
    {"vban", "port", "vban_port"},
    {"vban", "destinations", "vban_dst"},
    {"stream", "enabled", "rtsp"},
    {"stream", "audioFormat", "rtsp_audio"},
    {"stream", "resolution", "stream_res"},
    {"stream", "quality", "stream_q"},
    {"stream", "format", "stream_fmt"},
    {"stream", "source", "stream_src"},
    {"system/settings", "updateRate", "rate"},
    {"firmware/settings", "serverUrl", "fw_url"},
};

// Array settings whose elements get long member names too: (stored, long) pairs.
struct MemberPair {
    // The same struct serves the network and scope tables further down: stored is the name inside
    // the program, shown the one a client uses.
    const char* stored;
    const char* shown;
};
constexpr MemberPair LNB_MEMBERS[] = {{"id", "id"}, {"naam", "name"}, {"lo", "loMhz"}, {"boven", "above"}};
constexpr MemberPair VBAN_MEMBERS[] = {{"naam", "name"}, {"ip", "ip"}, {"on", "enabled"}};

// The status object: long name <- dotted path in the status message.
struct StatusName {
    const char* name;
    // One member name, or two joined by a dot: "nc.ber" is the member "ber" of the object "nc".
    // status_source goes no deeper than that.
    const char* source;
};
constexpr StatusName STATUS_TOP[] = {
    {"seq", "seq"},           {"sdrFrequencyMhz", "f"}, {"rfFrequencyMhz", "frf"}, {"lock", "lock"},
    {"sync", "sync"},         {"afcKhz", "afc"},        {"blackKhz", "zwart"},     {"cnrDb", "cnr"},
    {"rssiDbuv", "rssi"},     {"gainDb", "gain"},       {"filterMhz", "filt"},     {"lineHz", "lijnHz"},
    {"signalQuality", "msq"}, {"lockClass", "msl"},     {"audioSource", "src"},    {"cpuPercent", "cpu"},
    {"overheat", "heet"},     {"osdText", "osdt"},
};
constexpr StatusName STATUS_NICAM[] = {
    {"lock", "nc.lock"}, {"mode", "nc.mode"}, {"name", "nc.naam"}, {"berRate", "nc.ber"}, {"errors", "nc.err"}};
constexpr StatusName STATUS_LEVELS[] = {{"nicamDb", "lv.nc"},     {"fmLeftDb", "lv.l"},     {"fmRightDb", "lv.r"},
                                        {"fmLeftSnrDb", "lv.snl"}, {"fmRightSnrDb", "lv.snr"}, {"outLeftDb", "vu.ol"},
                                        {"outRightDb", "vu.or"}};
constexpr StatusName STATUS_MUTED[] = {{"left", "mute.l"}, {"right", "mute.r"}};
constexpr StatusName STATUS_PREVIEW[] = {{"fps", "prev.fps"},       {"encodeMs", "prev.enc"},
                                         {"color", "prev.kleur"},   {"burst", "prev.burst"},
                                         {"pllHz", "prev.pll_hz"},  {"pllDegrees", "prev.pll_deg"},
                                         {"pllBurstPercent", "prev.pll_burst"}};
constexpr StatusName STATUS_SEEK[] = {{"active", "zoek.act"}, {"direction", "zoek.dir"}, {"text", "zoek.txt"}};
constexpr StatusName STATUS_WSS[] = {
    {"present", "wss.ok"}, {"group1", "wss.g1"}, {"aspect", "wss.ar"}, {"format", "wss.fmt"}};
constexpr StatusName STATUS_VBAN[] = {{"state", "vban.st"}, {"packets", "vban.pkts"}, {"lostSamples", "vban.drop"}};
constexpr StatusName STATUS_STREAM[] = {{"viewers", "stream.n"}, {"width", "stream.w"},
                                        {"height", "stream.h"},  {"fps", "stream.fps"},
                                        {"encodeMs", "stream.enc"}, {"kbitPerSecond", "stream.kbps"}};
constexpr StatusName STATUS_AM[] = {
    {"on", "am.on"}, {"lock", "am.lock"}, {"carrierHz", "am.hz"}, {"videoBandwidthMhz", "am.vbw"}};
// Not in STATUS_GROUPS: rest_status_object adds this group by hand after the LNB, so it comes last
// in the object.
constexpr StatusName STATUS_TEMPERATURE[] = {{"zynqC", "t_zynq"}, {"ad936xC", "t_ad"}};

struct StatusGroup {
    const char* name;
    const StatusName* names;
    size_t count;
};
// Takes the array by reference so that its length is deduced; a row added to a table is counted
// without a second edit.
template <size_t N>
constexpr StatusGroup group(const char* name, const StatusName (&names)[N])
{
    return {name, names, N};
}
constexpr StatusGroup STATUS_GROUPS[] = {
    group("nicam", STATUS_NICAM),   group("levels", STATUS_LEVELS), group("muted", STATUS_MUTED),
    group("preview", STATUS_PREVIEW), group("seek", STATUS_SEEK),   group("wss", STATUS_WSS),
    group("vban", STATUS_VBAN),     group("stream", STATUS_STREAM), group("am", STATUS_AM),
};

// The system information message member behind each system object member.
constexpr StatusName SYSTEM_NAMES[] = {{"fpgaBuild", "datum"},    {"fpgaCommit", "commit"},
                                       {"bootMd5", "boot_md5"},   {"timingWns", "wns"},
                                       {"previousFirmware", "vorige"}, {"uptime", "uptime"},
                                       {"networkNow", "net_now"}};

// The sections a shown memory is divided into. Stored keys that belong to another section are left
// out by rest_memory_object.
constexpr const char* MEMORY_SECTIONS[] = {"tuner", "lnb", "audio", "video"};

constexpr const char* NO_CONTROLLER = "No controller connected (it has to be on and linked to this receiver)";
constexpr int64_t SNAPSHOT_WAIT_MS = 2000;
constexpr int64_t SETTINGS_PERIOD_MS = 100;
constexpr int64_t SLOW_PERIOD_MS = 500;
constexpr int64_t SYSTEM_PERIOD_MS = 10000;
// Only this many bytes at the start of app.js are searched, so the version line has to stand near
// the top of that file.
constexpr size_t WEB_VERSION_SCAN = 2047;
constexpr size_t WEB_VERSION_CHARS = 15;
constexpr size_t LONG_MESSAGE_CHARS = 199;

// What other modules supply. A null pointer means that nothing is registered, and each user has
// its own answer for that: a fallback object, an error or, for the snapshot, the time limit.
struct Hooks {
    RestJsonSource network = nullptr;
    RestJsonSource firmware = nullptr;
    RestJsonSource controller = nullptr;
    RestJsonSource system = nullptr;
    RestSpectrumSource spectrum = nullptr;
    RestFirmwareUpload controller_upload = nullptr;
    RestSnapshotRequest snapshot_request = nullptr;
    RestSnapshotTake snapshot_take = nullptr;
};
Hooks hooks;

// What the subscribers were last told, plus the times of the next passes. Without a subscriber to
// a channel its remembered content is dropped, so a later subscription starts from a new baseline
// instead of getting old differences.
struct Publishing {
    JsonPtr settings;      // the settings as last published, nullptr = none taken
    // NAN when the frequency was unknown. NAN differs from every number, so the first finite
    // frequency after it counts as moved.
    double settings_rf = NAN;
    int64_t next_settings_ms = 0;
    int64_t next_slow_ms = 0;
    std::optional<std::string> memories, firmware;
    int64_t next_system_ms = 0;
};
Publishing pub;

// The one request that is answered later than its handler returns. get_preview fills this in;
// snapshot_step or on_close clears it.
struct SnapshotWait {
    int conn = -1; // -1 = nobody waits
    int64_t since_ms = 0;
};
SnapshotWait snap;

// Empty optional means not tried yet; an empty string means tried without finding a version.
std::optional<std::string> web_interface; // read once


// Six decimals of a MHz value are 1 Hz. Rounding removes the tail of binary arithmetic, as in
// 0.30000000000000004 to 0.3, so that the value prints short and two equal frequencies compare
// equal.
double rounded6(double v) { return std::round(v * 1000000) / 1000000; }

// The section takes part in the match because names repeat: "enabled" exists under preview,
// magicsync, spectrum/settings and stream, each with another key.
const LongName* long_name(const char* section, const char* name)
{
    for (const LongName& l : LONG_NAMES)
        if (strcmp(l.section, section) == 0 && strcmp(l.name, name) == 0)
            return &l;
    return nullptr;
}

const LongName* long_name_of_key(const char* key)
{
    for (const LongName& l : LONG_NAMES)
        if (strcmp(l.key, key) == 0)
            return &l;
    return nullptr;
}

// Tells which settings are arrays with renamed members. With nullptr the count is 0 and the caller
// copies the value unchanged.
const MemberPair* array_members(const char* key, size_t* count)
{
    if (strcmp(key, "lnbs") == 0) {
        *count = std::size(LNB_MEMBERS);
        return LNB_MEMBERS;
    }
    if (strcmp(key, "vban_dst") == 0) {
        *count = std::size(VBAN_MEMBERS);
        return VBAN_MEMBERS;
    }
    *count = 0;
    return nullptr;
}

// A stored array renamed element by element (to_long: stored -> long names, else back).
// Members without a pair and elements that are not objects stay as they are.
JsonPtr rename_array(const cJSON* arr, const MemberPair* pairs, size_t count, bool to_long)
{
    JsonPtr out(cJSON_CreateArray());
    const cJSON* el;
    cJSON_ArrayForEach(el, arr)
    {
        if (!cJSON_IsObject(el)) {
            // cJSON items belong to one parent, so a copy goes into the new array and the source
            // stays whole.
            cJSON_AddItemToArray(out.get(), cJSON_Duplicate(el, true));
            continue;
        }
        cJSON* o = cJSON_CreateObject();
        const cJSON* m;
        cJSON_ArrayForEach(m, el)
        {
            const char* name = m->string;
            // With to_long, {"naam":"A","lo":9750} from the LNB list becomes
            // {"name":"A","loMhz":9750}; the other direction turns it back. A member that matches
            // no pair keeps the name it had before the loop.
            for (size_t i = 0; i < count; i++) {
                const char* from = to_long ? pairs[i].stored : pairs[i].shown;
                if (strcmp(from, m->string) == 0) {
                    name = to_long ? pairs[i].shown : pairs[i].stored;
                    break;
                }
            }
            // Two members can end up with one name, for instance "naam" and "name" both as "name".
            // The first one stays and the later one is dropped, so the result has no duplicates.
            if (!cJSON_GetObjectItemCaseSensitive(o, name))
                cJSON_AddItemToObject(o, name, cJSON_Duplicate(m, true));
        }
        cJSON_AddItemToArray(out.get(), o);
    }
    return out;
}

// A stored value as the REST API shows it.
cJSON* shown_value(const char* key, const cJSON* v)
{
    size_t n = 0;
    const MemberPair* pairs = array_members(key, &n);
    // A value under an array key that is not an array is copied as it stands. Either way the
    // caller owns the result and has to attach or free it.
    if (pairs && cJSON_IsArray(v))
        return rename_array(v, pairs, n, true).release();
    return cJSON_Duplicate(v, true);
}

double rf_frequency_of(const cJSON* settings)
{
    const cJSON* f = cJSON_GetObjectItemCaseSensitive(settings, "f");
    // NAN stands for no known frequency. The users test it with isfinite and leave the member out,
    // as JSON has no NAN.
    if (!cJSON_IsNumber(f))
        return NAN;
    return rounded6(sdr_to_rf(f->valuedouble));
}

// One section built from a settings document; rf is the tuner's read-only RF frequency.
JsonPtr section_from(const cJSON* settings, const char* section, double rf)
{
    JsonPtr out(cJSON_CreateObject());
    // Going through the table and not through the settings gives a fixed member order and leaves
    // out keys without a long name. A key missing from the settings is simply absent.
    for (const LongName& l : LONG_NAMES) {
        if (strcmp(l.section, section) != 0)
            continue;
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(settings, l.key);
        if (v)
            cJSON_AddItemToObject(out.get(), l.name, shown_value(l.key, v));
        // Placed right after the SDR frequency, and only in the section that holds "f".
        if (strcmp(l.key, "f") == 0 && std::isfinite(rf))
            cJSON_AddNumberToObject(out.get(), "rfFrequencyMhz", rf);
    }
    return out;
}

// Follows a dotted path of at most two components.
const cJSON* status_source(const cJSON* m, const char* path)
{
    const char* dot = strchr(path, '.');
    if (!dot)
        return cJSON_GetObjectItemCaseSensitive(m, path);
    // For "prev.pll_hz" the head is "prev" and the rest "pll_hz". The cJSON getter returns nullptr
    // for a nullptr object, so a missing head makes the whole path missing.
    std::string head(path, size_t(dot - path));
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(m, head.c_str()), dot + 1);
}

void add_status_names(cJSON* to, const cJSON* m, const StatusName* names, size_t count)
{
    // A source that is not in the message leaves its name out of the result, so clients must
    // expect absent members.
    for (size_t i = 0; i < count; i++)
        if (const cJSON* v = status_source(m, names[i].source))
            cJSON_AddItemToObject(to, names[i].name, cJSON_Duplicate(v, true));
}

cJSON* lnb_object()
{
    // Asks for the active LNB at the time of the call, not at the time of the status message.
    // Without one the member is JSON null, not an empty object.
    auto l = lnb_active();
    if (!l)
        return cJSON_CreateNull();
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", l->id);
    cJSON_AddStringToObject(o, "name", l->naam.c_str());
    cJSON_AddNumberToObject(o, "loMhz", l->lo_mhz);
    cJSON_AddBoolToObject(o, "above", l->above);
    return o;
}

const std::string& web_interface_version()
{
    if (web_interface)
        return *web_interface;
    // Set before the file is opened, so a failure is remembered as an empty version and the file
    // is not read again on later calls.
    web_interface = std::string();
    std::ifstream in(web_root() + "/app.js", std::ios::binary);
    if (!in)
        return *web_interface;
    std::string head(WEB_VERSION_SCAN, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    // A file shorter than the scan sets fail and eof on the stream, but gcount still tells how
    // much arrived. Cutting to it keeps the padding zeros out of the search.
    head.resize(size_t(in.gcount()));
    static constexpr std::string_view MARK = "WEB_VERSIE = \"";
    size_t at = head.find(MARK);
    if (at == std::string::npos)
        return *web_interface;
    // Reads up to the closing quote, the end of the scanned part or 15 characters, whichever comes
    // first; WEB_VERSIE = "1.4" gives 1.4. Unprintable bytes are skipped and do not count.
    for (size_t i = at + MARK.size(); i < head.size() && head[i] != '"' && web_interface->size() < WEB_VERSION_CHARS;
         i++) {
        unsigned char c = static_cast<unsigned char>(head[i]);
        if (c >= 0x20 && c <= 0x7E)
            *web_interface += char(c);
    }
    return *web_interface;
}

JsonPtr network_object()
{
    // A registered source may still return nullptr, which leads to the same fallback as having no
    // source.
    if (hooks.network)
        if (JsonPtr n = hooks.network())
            return n;
    // Without the network service: the configured values only.
    JsonPtr out(cJSON_CreateObject());
    JsonPtr net = cfg_get_json("net");
    // put_network holds the same pairs for the way back. A change here has to be made there too,
    // or a client can no longer send back what it read.
    constexpr MemberPair NAMES[] = {{"dhcp", "dhcp"}, {"ip", "ip"},   {"mask", "mask"},
                                    {"gw", "gateway"}, {"dns", "dns"}, {"host", "hostname"}};
    for (const MemberPair& p : NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(net.get(), p.stored))
            cJSON_AddItemToObject(out.get(), p.shown, cJSON_Duplicate(v, true));
    return out;
}

JsonPtr firmware_object()
{
    if (hooks.firmware)
        if (JsonPtr f = hooks.firmware())
            return f;
    JsonPtr out(cJSON_CreateObject());
    // The members are present with null, so a client can tell an unknown state from a reply
    // without them.
    cJSON_AddNullToObject(out.get(), "available");
    cJSON_AddNullToObject(out.get(), "server");
    return out;
}

JsonPtr controller_object()
{
    if (hooks.controller)
        if (JsonPtr c = hooks.controller())
            return c;
    // Describes an absent controller with the members filled in neutrally, so a client needs no
    // second reply format for this case.
    JsonPtr out(cJSON_CreateObject());
    cJSON_AddBoolToObject(out.get(), "present", false);
    cJSON_AddStringToObject(out.get(), "version", "");
    cJSON_AddBoolToObject(out.get(), "updating", false);
    cJSON_AddBoolToObject(out.get(), "failed", false);
    cJSON_AddNumberToObject(out.get(), "progress", 0);
    cJSON_AddStringToObject(out.get(), "message", "");
    cJSON_AddStringToObject(out.get(), "serverVersion", "");
    cJSON_AddBoolToObject(out.get(), "updateAvailable", false);
    return out;
}

JsonPtr system_object()
{
    JsonPtr sys = hooks.system ? hooks.system() : nullptr;
    JsonPtr out(cJSON_CreateObject());
    // sys may be nullptr here; the getter then gives nullptr and the built-in version is used. The
    // other members, apart from the web interface version, appear only when the source supplied an
    // object.
    const cJSON* versie = cJSON_GetObjectItemCaseSensitive(sys.get(), "versie");
    cJSON_AddStringToObject(out.get(), "firmware", cJSON_IsString(versie) ? versie->valuestring : FIRMWARE_VERSION);
    cJSON_AddStringToObject(out.get(), "webInterface", web_interface_version().c_str());
    if (sys)
        add_status_names(out.get(), sys.get(), SYSTEM_NAMES, std::size(SYSTEM_NAMES));
    return out;
}

// ---- responses ----

void respond_json(int c, int code, const cJSON* obj)
{
    std::string text = json_print(obj);
    web_respond(c, code, "application/json", text.data(), text.size());
}

void respond_empty(int c, int code) { web_respond(c, code, "application/json", "", 0); }

// The shape of the error replies: "code" is for programs, "message" for people, and "field" names
// the body member at fault when there is one.
void respond_error(int c, int code, const char* err, const std::string& message, const char* field = nullptr)
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "code", err);
    cJSON_AddStringToObject(o.get(), "message", message.c_str());
    if (field)
        cJSON_AddStringToObject(o.get(), "field", field);
    respond_json(c, code, o.get());
}

void respond_section(int c, const char* section)
{
    // Built from the settings at this moment. Handlers call it after their change, so the reply
    // shows what was stored rather than what was asked.
    JsonPtr s = rest_section_object(section);
    respond_json(c, 200, s.get());
}

// Borrows what it points to: the texts and raw bytes from the caller of rest_request, the parsed
// body from its local owner. A handler must not keep it after returning; get_preview keeps only
// the connection number.
struct Request {
    int c;
    std::string_view method;
    std::string_view path;
    const cJSON* body; // parsed body, nullptr when absent or raw
    const uint8_t* raw;
    size_t raw_len;
    const char* key;
};

void not_found(int c) { respond_error(c, 404, "not_found", "Unknown path"); }

// The key rule of the protected routes; false after answering 401.
bool key_ok(const Request& r)
{
    // Handled apart from a wrong key so that the user is told to set one. Without a stored key the
    // protected routes stay closed.
    if (cfg_str("api_key").empty()) {
        respond_error(r.c, 401, "unauthorized", "No API key set: set one under System on the web page");
        return false;
    }
    if (!r.key || !api_key_matches(r.key)) {
        respond_error(r.c, 401, "unauthorized", "API key missing or wrong");
        return false;
    }
    return true;
}

const cJSON* need_object(const Request& r)
{
    // Also false for nullptr, so a request without a body gets the same 400. After nullptr the
    // handler returns without answering again.
    if (!cJSON_IsObject(r.body)) {
        respond_error(r.c, 400, "bad_json", "Body must be a JSON object");
        return nullptr;
    }
    return r.body;
}

void run_action(const char* verb, cJSON* args = nullptr)
{
    // Takes over args and frees them after the call. The verb goes in as "a", so args must not
    // contain a member of that name.
    JsonPtr act(args ? args : cJSON_CreateObject());
    cJSON_AddStringToObject(act.get(), "a", verb);
    action(std::nullopt, act.get());
}

// Takes over value, and the result is meant to go straight into run_action, which takes over the
// whole.
cJSON* args_with(const char* name, cJSON* value)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, name, value);
    return o;
}

// ---- routes ----

void get_status(const Request& r)
{
    JsonPtr s = rest_status_object();
    if (!s) {
        // No status message has come in yet, or it was not a JSON object. The body is empty, so a
        // client has to look at the code.
        respond_empty(r.c, 503);
        return;
    }
    respond_json(r.c, 200, s.get());
}

void post_tune(const Request& r)
{
    const cJSON* b = need_object(r);
    if (!b)
        return;
    const cJSON* rf = cJSON_GetObjectItemCaseSensitive(b, "rfMhz");
    if (!cJSON_IsNumber(rf) || !std::isfinite(rf->valuedouble)) {
        respond_error(r.c, 400, "bad_value", "rfMhz is required", "rfMhz");
        return;
    }
    double v = rf->valuedouble;
    // The limits apply to the SDR's own frequency, so the real frequency is converted first and
    // may itself be far outside them when an LNB is in use.
    double sdr = rf_to_sdr(v);
    // Written as a negated range so that a NAN from the conversion is refused too.
    if (!(sdr >= SDR_MIN_MHZ && sdr <= SDR_MAX_MHZ)) {
        std::string msg;
        // The long form only when an LNB really takes part in the conversion.
        if (cfg_num("lnb") != 0 && lnb_active()) {
            msg = web_format("rfMhz is the real frequency: %.3f MHz with LNB LO %.3f MHz needs the SDR at %.3f MHz, "
                       "outside %d .. %d MHz. To set the SDR itself: PATCH /tuner sdrFrequencyMhz",
                       v, lnb_lo(), sdr, int(SDR_MIN_MHZ), int(SDR_MAX_MHZ));
            // The formatted numbers have no fixed width, so the text is cut to at most 199
            // characters.
            if (msg.size() > LONG_MESSAGE_CHARS)
                msg.resize(LONG_MESSAGE_CHARS);
        } else {
            msg = web_format("%.3f MHz is outside %d .. %d MHz", v, int(SDR_MIN_MHZ), int(SDR_MAX_MHZ));
        }
        respond_error(r.c, 400, "out_of_range", msg, "rfMhz");
        return;
    }
    run_action("rf", args_with("v", cJSON_CreateNumber(v)));
    respond_section(r.c, "tuner");
}

void post_step(const Request& r)
{
    const cJSON* b = need_object(r);
    if (!b)
        return;
    const cJSON* mhz = cJSON_GetObjectItemCaseSensitive(b, "mhz");
    // The negated comparison also refuses NAN. Both ends are allowed: -100 passes, 100.5 does not.
    if (!cJSON_IsNumber(mhz) || !(std::fabs(mhz->valuedouble) <= 100)) {
        respond_error(r.c, 400, "out_of_range", "mhz: -100 .. 100", "mhz");
        return;
    }
    run_action("step", args_with("v", cJSON_CreateNumber(mhz->valuedouble)));
    respond_section(r.c, "tuner");
}

void post_seek(const Request& r)
{
    const cJSON* b = need_object(r);
    if (!b)
        return;
    const cJSON* mode = cJSON_GetObjectItemCaseSensitive(b, "mode");
    // A missing mode or one of another type becomes the empty text, which matches no mode and ends
    // in the 400 below.
    std::string_view m = cJSON_IsString(mode) ? mode->valuestring : "";
    if (m == "here") {
        run_action("vind");
    } else if (m == "up" || m == "down") {
        // Up is sent as 1 and down as -1. The 202 says only that the request was taken; progress
        // shows in the "seek" group of the status object.
        run_action("zoek", args_with("v", cJSON_CreateNumber(m == "up" ? 1 : -1)));
    } else {
        respond_error(r.c, 400, "bad_value", "mode: here, up or down", "mode");
        return;
    }
    respond_empty(r.c, 202);
}

void delete_seek(const Request& r)
{
    run_action("stop");
    respond_empty(r.c, 204);
}

void post_ms_restart(const Request& r)
{
    run_action("ms_reset");
    respond_empty(r.c, 204);
}

void post_ad_defaults(const Request& r)
{
    run_action("ad_defaults");
    respond_section(r.c, "ad936x");
}

void get_spectrum(const Request& r)
{
    // No source and a source without data yet look the same to the client: 503, to be tried again.
    // The text is already JSON and is sent without parsing.
    std::optional<std::string> s = hooks.spectrum ? hooks.spectrum(now_ms()) : std::nullopt;
    if (!s) {
        respond_error(r.c, 503, "busy", "Spectrum capture started, try again in a moment");
        return;
    }
    web_respond(r.c, 200, "application/json", s->data(), s->size());
}

void put_scopes(const Request& r)
{
    const cJSON* b = need_object(r);
    if (!b)
        return;
    constexpr MemberPair NAMES[] = {{"v", "line"},        {"f", "field"},       {"l", "lumaOnly"},
                                    {"z", "vsync"},       {"c", "vectorscope"}, {"r", "flipped"}};
    cJSON* args = cJSON_CreateObject();
    // Only the members the client sent are passed on, so the action can tell an absent one from a
    // false one. Names outside the table are ignored.
    for (const MemberPair& p : NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(b, p.shown))
            cJSON_AddItemToObject(args, p.stored, cJSON_Duplicate(v, true));
    run_action("wfm", args);
    respond_empty(r.c, 204);
}

void get_preview(const Request& r)
{
    // One wait at a time, because there is a single record for it. A second client is refused at
    // once and the first keeps its place.
    if (snap.conn >= 0) {
        respond_error(r.c, 503, "busy", "Another snapshot is running");
        return;
    }
    // No answer is sent here. The connection stays open until snapshot_step delivers a picture or
    // gives up, or on_close finds that the client has left.
    snap.conn = r.c;
    snap.since_ms = now_ms();
    if (hooks.snapshot_request)
        hooks.snapshot_request();
}

void get_network(const Request& r)
{
    JsonPtr n = network_object();
    respond_json(r.c, 200, n.get());
}

bool valid_ipv4(const cJSON* v)
{
    // inet_pton wants four complete decimal parts; a shortened form or a host name is refused.
    in_addr a{};
    return cJSON_IsString(v) && inet_pton(AF_INET, v->valuestring, &a) == 1;
}

void put_network(const Request& r)
{
    if (!key_ok(r))
        return;
    const cJSON* b = need_object(r);
    if (!b)
        return;
    const cJSON* dhcp = cJSON_GetObjectItemCaseSensitive(b, "dhcp");
    // "dhcp" must be a real boolean, so 0 or "false" is refused. The address is checked only when
    // DHCP is off.
    if (!cJSON_IsBool(dhcp) || (cJSON_IsFalse(dhcp) && !valid_ipv4(cJSON_GetObjectItemCaseSensitive(b, "ip")))) {
        respond_error(r.c, 400, "bad_value", "dhcp is required; without DHCP a valid ip too", "ip");
        return;
    }
    constexpr MemberPair NAMES[] = {{"dhcp", "dhcp"}, {"ip", "ip"},   {"mask", "mask"},
                                    {"gw", "gateway"}, {"dns", "dns"}, {"host", "hostname"}};
    JsonPtr net(cJSON_CreateObject());
    for (const MemberPair& p : NAMES)
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(b, p.shown))
            cJSON_AddItemToObject(net.get(), p.stored, cJSON_Duplicate(v, true));
    JsonPtr current = cfg_get_json("net");
    const cJSON* m;
    // Stored members that the client left out are kept, which makes a partial body work: sending
    // only "dhcp" and "ip" leaves the stored mask and gateway in place.
    cJSON_ArrayForEach(m, current.get())
    {
        if (!cJSON_GetObjectItemCaseSensitive(net.get(), m->string))
            cJSON_AddItemToObject(net.get(), m->string, cJSON_Duplicate(m, true));
    }
    // The reply goes out before the change, as a new address can break the connection that carries
    // it. It therefore shows the network as it was before.
    get_network(r);
    run_action("net_apply", args_with("net", net.release()));
}

void put_mac(const Request& r)
{
    if (!key_ok(r))
        return;
    const cJSON* b = need_object(r);
    if (!b)
        return;
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(b, "mac");
    // An empty text passes on purpose: it asks for a new random address, unlike the version in
    // install_version, which must not be empty.
    if (!cJSON_IsString(mac)) {
        respond_error(r.c, 400, "bad_value", "mac is required (empty = new random address)", "mac");
        return;
    }
    run_action("mac_set", args_with("mac", cJSON_CreateString(mac->valuestring)));
    respond_empty(r.c, 202);
}

void get_firmware(const Request& r)
{
    JsonPtr f = firmware_object();
    respond_json(r.c, 200, f.get());
}

void post_fw_check(const Request& r)
{
    run_action("fw_check");
    respond_empty(r.c, 202);
}

// Both install routes: {"version": text} to the verb with "versie".
void install_version(const Request& r, const char* verb)
{
    if (!key_ok(r))
        return;
    const cJSON* b = need_object(r);
    if (!b)
        return;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(b, "version");
    // The type test comes first, since valuestring may only be read from a string item.
    if (!cJSON_IsString(version) || !*version->valuestring) {
        respond_error(r.c, 400, "bad_value", "version is required", "version");
        return;
    }
    run_action(verb, args_with("versie", cJSON_CreateString(version->valuestring)));
    respond_empty(r.c, 202);
}

void post_fw_install(const Request& r) { install_version(r, "fw_install"); }
void post_ctrl_fw_install(const Request& r) { install_version(r, "ctrl_fw_install"); }

void post_fw_rollback(const Request& r)
{
    if (!key_ok(r))
        return;
    run_action("fw_rollback");
    respond_empty(r.c, 202);
}

void get_controller(const Request& r)
{
    JsonPtr o = controller_object();
    respond_json(r.c, 200, o.get());
}

void post_ctrl_fw(const Request& r)
{
    if (!key_ok(r))
        return;
    // The source returns a text when it refuses the data and nothing when it accepts. Without a
    // source the refusal is the fixed text about the missing controller.
    std::optional<std::string> refusal =
        hooks.controller_upload ? hooks.controller_upload(r.raw, r.raw_len) : std::optional<std::string>(NO_CONTROLLER);
    if (refusal) {
        respond_error(r.c, 400, "bad_firmware", *refusal);
        return;
    }
    respond_empty(r.c, 202);
}

void get_system(const Request& r)
{
    JsonPtr s = system_object();
    respond_json(r.c, 200, s.get());
}

void post_reboot(const Request& r)
{
    if (!key_ok(r))
        return;
    // Answered first, because after the action there may be no program left to send the reply.
    respond_empty(r.c, 202);
    run_action("reboot");
}

void post_defaults(const Request& r)
{
    if (!key_ok(r))
        return;
    run_action("defaults");
    respond_empty(r.c, 204);
}

void get_backup(const Request& r)
{
    JsonPtr out(cJSON_CreateObject());
    JsonPtr settings = cfg_copy();
    // Removed from a copy, so the running settings keep both. A backup thus carries neither the
    // network setup nor the API key.
    cJSON_DeleteItemFromObjectCaseSensitive(settings.get(), "net");
    cJSON_DeleteItemFromObjectCaseSensitive(settings.get(), "api_key");
    cJSON_AddItemToObject(out.get(), "settings", settings.release());
    // The memory document belongs to the memory module, so the reply gets a copy. The memories
    // stay in their stored form with short keys, which put_backup hands back unchanged.
    cJSON_AddItemToObject(out.get(), "memories", cJSON_Duplicate(mem_doc(), true));
    respond_json(r.c, 200, out.get());
}

void put_backup(const Request& r)
{
    if (!key_ok(r))
        return;
    const cJSON* b = need_object(r);
    if (!b)
        return;
    cJSON* data = cJSON_CreateObject();
    if (const cJSON* s = cJSON_GetObjectItemCaseSensitive(b, "settings")) {
        cJSON* cfg = cJSON_Duplicate(s, true);
        // A key in the uploaded file is dropped, so a restore passes no API key to the action,
        // even when someone added one to the file by hand.
        cJSON_DeleteItemFromObjectCaseSensitive(cfg, "api_key");
        cJSON_AddItemToObject(data, "cfg", cfg);
    }
    // Both parts are optional: a body with only "memories" sends no "cfg" to the action.
    if (const cJSON* m = cJSON_GetObjectItemCaseSensitive(b, "memories"))
        cJSON_AddItemToObject(data, "mems", cJSON_Duplicate(m, true));
    run_action("restore", args_with("data", data));
    respond_empty(r.c, 204);
}

void get_memories(const Request& r)
{
    JsonPtr m = rest_memories_object();
    respond_json(r.c, 200, m.get());
}

// ---- memory paths ----

void respond_memory(int c, int nr)
{
    JsonPtr m = rest_memory_object(nr);
    if (!m) {
        respond_error(c, 404, "empty", "Empty memory");
        return;
    }
    respond_json(c, 200, m.get());
}

cJSON* nr_args(int nr)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "nr", nr);
    return o;
}

// nr has already been checked by memory_path to lie in 1 .. MEM_PLACES. With load the path ended
// in "/load" and only POST exists for it.
void memory_route(const Request& r, int nr, bool load)
{
    if (load) {
        if (r.method != "POST") {
            not_found(r.c);
            return;
        }
        if (!rest_memory_object(nr)) {
            respond_error(r.c, 404, "empty", "Empty memory");
            return;
        }
        run_action("mem_load", nr_args(nr));
        respond_empty(r.c, 204);
        return;
    }
    if (r.method == "GET") {
        respond_memory(r.c, nr);
    } else if (r.method == "PUT") {
        const cJSON* name = nullptr;
        // Saving needs no body. With one it must be an object, but "name" may still be absent; the
        // name is then passed as empty text.
        if (r.body) {
            if (!need_object(r))
                return;
            name = cJSON_GetObjectItemCaseSensitive(r.body, "name");
            if (name && !cJSON_IsString(name)) {
                respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", "name");
                return;
            }
        }
        cJSON* args = nr_args(nr);
        cJSON_AddStringToObject(args, "naam", name ? name->valuestring : "");
        run_action("mem_save", args);
        // Reads the memory back after the action, so a save that stored nothing is reported as 404
        // and not as success.
        respond_memory(r.c, nr);
    } else if (r.method == "PATCH") {
        const cJSON* b = need_object(r);
        if (!b)
            return;
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(b, "name");
        if (!cJSON_IsString(name)) {
            respond_error(r.c, 400, "bad_value", "name is required", "name");
            return;
        }
        // Renaming needs a filled place and is refused here before any action runs. PUT has no
        // such test because it fills the place.
        if (!rest_memory_object(nr)) {
            respond_error(r.c, 404, "empty", "Empty memory");
            return;
        }
        cJSON* args = nr_args(nr);
        cJSON_AddStringToObject(args, "naam", name->valuestring);
        run_action("mem_name", args);
        respond_memory(r.c, nr);
    } else if (r.method == "DELETE") {
        run_action("mem_erase", nr_args(nr));
        respond_empty(r.c, 204);
    } else {
        respond_error(r.c, 405, "method", "Method not allowed");
    }
}

// "/memories/N[/load]": the number is read with range checks, so no digit string
// overflows; true when the path was a memory path (and answered).
bool memory_path(const Request& r)
{
    constexpr std::string_view PREFIX = "/memories/";
    if (r.path.substr(0, PREFIX.size()) != PREFIX)
        return false;
    std::string_view s = r.path.substr(PREFIX.size());
    size_t i = 0;
    bool negative = false;
    // A sign is read so that "-5" gets the range error and not the general 404; "+5" counts as 5.
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    size_t digits_at = i;
    long value = 0;
    // For "99999" the value goes 9, 99, 999, 9999 and then stays, while the loop still steps over
    // the remaining digits so that the rest of the path starts in the right place.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        if (value <= 1000)
            value = value * 10 + (s[i] - '0'); // anything above 1000 is out of range anyway
    // No number at all: the path is left to section_path and ends as an unknown path.
    if (i == digits_at)
        return false;
    if (negative || value < 1 || value > MEM_PLACES) {
        respond_error(r.c, 404, "not_found", "Memories are 1 .. 31", "nr");
        return true;
    }
    std::string_view rest = s.substr(i);
    if (!rest.empty() && rest != "/load") {
        not_found(r.c);
        return true;
    }
    // "/memories/12/load" arrives here with value 12 and rest "/load", "/memories/12" with an
    // empty rest.
    memory_route(r, int(value), !rest.empty());
    return true;
}

// ---- settings sections ----

void patch_section(const Request& r, const char* section)
{
    // This one section needs the key for changes; the others are open to a client without it.
    if (strcmp(section, "firmware/settings") == 0 && !key_ok(r))
        return;
    const cJSON* b = need_object(r);
    if (!b)
        return;
    struct Change {
        const char* key;
        JsonPtr value;
    };
    // Collected first and stored only after every member has passed, so a request with one bad
    // field changes nothing. The keys point into LONG_NAMES and need no copy.
    std::vector<Change> changes;
    bool has_source = false;
    const cJSON* m;
    cJSON_ArrayForEach(m, b)
    {
        // Read-only, but present in the reply to GET. Skipping it lets a client send back the
        // section it read without an error.
        if (strcmp(section, "tuner") == 0 && strcmp(m->string, "rfFrequencyMhz") == 0)
            continue;
        const LongName* l = long_name(section, m->string);
        if (!l) {
            respond_error(r.c, 400, "unknown_field", "Unknown field", m->string);
            return;
        }
        JsonPtr stored;
        size_t n = 0;
        if (const MemberPair* pairs = array_members(l->key, &n)) {
            if (!cJSON_IsArray(m)) {
                respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", m->string);
                return;
            }
            // Back to stored member names before the validation, which gets the key and the value
            // in stored form.
            stored = rename_array(m, pairs, n, false);
        } else {
            stored.reset(cJSON_Duplicate(m, true));
        }
        // Gives the value to store, or nullptr when it is refused. That result is kept, not the
        // client's own item.
        JsonPtr clean = cfg_validate(l->key, stored.get());
        if (!clean) {
            respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", m->string);
            return;
        }
        if (strcmp(l->key, "stream_src") == 0)
            has_source = true;
        changes.push_back({l->key, std::move(clean)});
    }
    if (strcmp(section, "stream") == 0) {
        // The pair is judged as it would be after the request: stored values overlaid with the new
        // ones. Switching source and resolution together therefore passes, in whatever order the
        // members come.
        std::string src = cfg_str("stream_src"), res = cfg_str("stream_res");
        for (const Change& ch : changes) {
            if (strcmp(ch.key, "stream_src") == 0 && cJSON_IsString(ch.value.get()))
                src = ch.value->valuestring;
            if (strcmp(ch.key, "stream_res") == 0 && cJSON_IsString(ch.value.get()))
                res = ch.value->valuestring;
        }
        if (src != "video" && res != "d1") {
            // The reply blames the field the client touched: the source if it was in the body,
            // otherwise the resolution.
            respond_error(r.c, 409, "needs_d1", "Spectrum, waveform and vectorscope need resolution d1",
                          has_source ? "source" : "resolution");
            return;
        }
    }
    for (const Change& ch : changes)
        cfg_set_json(ch.key, ch.value.get());
    respond_section(r.c, section);
}

bool section_path(const Request& r)
{
    // Removes the leading slash; the test avoids substr(1) on an empty path, which would throw.
    // The whole rest must match, so "/spectrum/settings" is a section while "/spectrum" alone is
    // the capture route.
    std::string name(r.path.substr(r.path.empty() ? 0 : 1));
    for (const char* s : REST_SECTIONS) {
        if (name != s)
            continue;
        if (r.method == "GET")
            respond_section(r.c, s);
        else if (r.method == "PATCH")
            patch_section(r, s);
        else
            respond_error(r.c, 405, "method", "Method not allowed");
        return true;
    }
    return false;
}

// ---- the route table ----

struct Route {
    const char* method;
    const char* path;
    // Has to answer the request itself, with get_preview as the one that may leave it open. The
    // dispatcher sends nothing after the call.
    void (*handler)(const Request&);
};
// Matched on exact path and method. Another method on one of these paths gets 404 and not 405,
// apart from "/memories", unless the path is also a section.
constexpr Route ROUTES[] = {
    {"GET", "/status", get_status},
    {"POST", "/tuner/tune", post_tune},
    {"POST", "/tuner/step", post_step},
    {"POST", "/tuner/seek", post_seek},
    {"DELETE", "/tuner/seek", delete_seek},
    {"POST", "/magicsync/restart", post_ms_restart},
    {"POST", "/ad936x/defaults", post_ad_defaults},
    {"GET", "/spectrum", get_spectrum},
    {"PUT", "/scopes/select", put_scopes},
    {"GET", "/preview.jpg", get_preview},
    {"GET", "/memories", get_memories},
    {"GET", "/network", get_network},
    {"PUT", "/network", put_network},
    {"PUT", "/network/mac", put_mac},
    {"GET", "/firmware", get_firmware},
    {"POST", "/firmware/check", post_fw_check},
    {"POST", "/firmware/install", post_fw_install},
    {"POST", "/firmware/rollback", post_fw_rollback},
    {"GET", "/controller", get_controller},
    {"POST", "/controller/firmware/install", post_ctrl_fw_install},
    {"POST", "/controller/firmware", post_ctrl_fw},
    {"GET", "/system", get_system},
    {"POST", "/system/reboot", post_reboot},
    {"POST", "/system/defaults", post_defaults},
    {"GET", "/system/backup", get_backup},
    {"PUT", "/system/backup", put_backup},
};

void dispatch(const Request& r)
{
    for (const Route& route : ROUTES) {
        if (r.path == route.path && r.method == route.method) {
            route.handler(r);
            return;
        }
    }
    // Reached only when the method was not GET, since the table has already taken that one.
    if (r.path == "/memories") {
        respond_error(r.c, 405, "method", "Method not allowed");
        return;
    }
    // Both return true once they have answered, even with an error, so a request gets one reply.
    // Only a path neither recognises comes to the 404.
    if (memory_path(r) || section_path(r))
        return;
    not_found(r.c);
}

// ---- publishing ----

std::optional<std::string> settings_snapshot()
{
    // The complete sections. publish_settings afterwards sends only differences, so a client needs
    // this as its starting point.
    JsonPtr s = rest_settings_object();
    return json_print(s.get());
}

std::optional<std::string> memories_snapshot()
{
    JsonPtr m = rest_memories_object();
    return json_print(m.get());
}

std::optional<std::string> firmware_snapshot()
{
    JsonPtr f = firmware_object();
    return json_print(f.get());
}

std::optional<std::string> system_snapshot()
{
    // Moves the next periodic message a full period away, because the text built here already
    // carries the same data. Otherwise rest_step could send it again within half a second.
    pub.next_system_ms = now_ms() + SYSTEM_PERIOD_MS;
    JsonPtr s = system_object();
    return json_print(s.get());
}

// Channels are numbers and the count takes a bit mask: channel 3 is asked as 8.
bool subscribed(int channel) { return ws_channel_count(1u << channel) > 0; }

void publish_settings()
{
    if (!subscribed(WS_CH_SETTINGS)) {
        // Without listeners the old copy would age. Dropping it makes the next subscription begin
        // with a new baseline.
        pub.settings.reset();
        return;
    }
    JsonPtr now = cfg_copy();
    double rf = rf_frequency_of(now.get());
    // The first pass only records. Its content is not sent, as there is nothing yet to compare it
    // with.
    if (!pub.settings) {
        pub.settings = std::move(now);
        pub.settings_rf = rf;
        return;
    }
    JsonPtr change(cJSON_CreateObject());
    for (const LongName& l : LONG_NAMES) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(now.get(), l.key);
        const cJSON* old = cJSON_GetObjectItemCaseSensitive(pub.settings.get(), l.key);
        // A key that has disappeared from the settings is not reported; a new one is. The last
        // argument makes the comparison of member names case-sensitive.
        bool differs = v && (!old || !cJSON_Compare(v, old, true));
        // A retune and an LNB switch both move the RF frequency; a retune reports it even
        // when an LNB switch in the same interval kept it where it was.
        bool rf_moved = strcmp(l.key, "f") == 0 && std::isfinite(rf) && (differs || rf != pub.settings_rf);
        if (!differs && !rf_moved)
            continue;
        // The section object is made at its first difference, so untouched sections do not appear
        // in the message.
        cJSON* sec = cJSON_GetObjectItemCaseSensitive(change.get(), l.section);
        if (!sec)
            sec = cJSON_AddObjectToObject(change.get(), l.section);
        if (differs)
            cJSON_AddItemToObject(sec, l.name, shown_value(l.key, v));
        if (rf_moved)
            cJSON_AddNumberToObject(sec, "rfFrequencyMhz", rf);
    }
    if (cJSON_GetArraySize(change.get()) == 0)
        return;
    ws_publish(WS_CH_SETTINGS, json_print(change.get()), false);
    // The baseline moves only together with a message, so each message tells the difference from
    // the one before it or from the first recording.
    pub.settings = std::move(now);
    pub.settings_rf = rf;
}

void publish_if_changed(int channel, std::optional<std::string>& last, JsonPtr (*build)())
{
    if (!subscribed(channel)) {
        last.reset();
        return;
    }
    JsonPtr obj = build();
    std::string text = json_print(obj.get());
    // Compared as text, which covers the whole object without naming its members. The first text
    // after a subscription is remembered but not sent.
    if (last && *last != text)
        ws_publish(channel, text, false);
    last = std::move(text);
}

void snapshot_step(int64_t now)
{
    if (snap.conn < 0)
        return;
    size_t len = 0;
    // Asked before the time limit is looked at, so a picture that is ready on a late pass is still
    // delivered.
    const uint8_t* jpeg = hooks.snapshot_take ? hooks.snapshot_take(&len) : nullptr;
    if (jpeg && len > 0) {
        web_respond(snap.conn, 200, "image/jpeg", jpeg, len);
        // Clears the place, so the next request can start and this connection gets no second
        // answer.
        snap.conn = -1;
    } else if (now - snap.since_ms > SNAPSHOT_WAIT_MS) {
        respond_error(snap.conn, 503, "busy", "No picture");
        snap.conn = -1;
    }
}

void on_close(int c, int)
{
    // Without this the answer would later go to a connection that is gone, and until then new
    // snapshot requests would be refused as busy.
    if (c == snap.conn)
        snap.conn = -1;
}

} // namespace

bool rest_is_section(const std::string& name)
{
    for (const char* s : REST_SECTIONS)
        if (name == s)
            return true;
    return false;
}

JsonPtr rest_section_object(const std::string& section)
{
    if (!rest_is_section(section))
        return nullptr;
    JsonPtr settings = cfg_copy();
    // Section and RF frequency come from the same copy, so the two frequencies in the tuner
    // section belong together.
    return section_from(settings.get(), section.c_str(), rf_frequency_of(settings.get()));
}

JsonPtr rest_settings_object()
{
    // One copy serves all sections, so a change cannot fall between two of them.
    JsonPtr settings = cfg_copy();
    double rf = rf_frequency_of(settings.get());
    JsonPtr out(cJSON_CreateObject());
    for (const char* s : REST_SECTIONS)
        cJSON_AddItemToObject(out.get(), s, section_from(settings.get(), s, rf).release());
    return out;
}

JsonPtr rest_status_object()
{
    std::optional<std::string> last = status_last();
    if (!last)
        return nullptr;
    JsonPtr m(cJSON_ParseWithLength(last->data(), last->size()));
    // Covers text that does not parse as well, since the pointer is then nullptr and the test
    // fails.
    if (!cJSON_IsObject(m.get()))
        return nullptr;
    JsonPtr out(cJSON_CreateObject());
    add_status_names(out.get(), m.get(), STATUS_TOP, std::size(STATUS_TOP));
    for (const StatusGroup& g : STATUS_GROUPS) {
        // The group object is added even when none of its sources exist; clients can rely on the
        // group but not on its members.
        cJSON* sub = cJSON_AddObjectToObject(out.get(), g.name);
        add_status_names(sub, m.get(), g.names, g.count);
    }
    cJSON_AddItemToObject(out.get(), "lnb", lnb_object());
    cJSON* temp = cJSON_AddObjectToObject(out.get(), "temperature");
    add_status_names(temp, m.get(), STATUS_TEMPERATURE, std::size(STATUS_TEMPERATURE));
    return out;
}

JsonPtr rest_memory_object(int nr)
{
    // Fetched before nr is checked: cJSON gives nullptr for a negative or too large index, and the
    // next line refuses those numbers. Memory 1 is array element 0.
    const cJSON* stored = cJSON_GetArrayItem(mem_doc(), nr - 1);
    if (nr < 1 || nr > MEM_PLACES || !cJSON_IsObject(stored))
        return nullptr;
    JsonPtr out(cJSON_CreateObject());
    const cJSON* naam = cJSON_GetObjectItemCaseSensitive(stored, "naam");
    if (cJSON_IsString(naam))
        cJSON_AddStringToObject(out.get(), "name", naam->valuestring);
    cJSON* sections[std::size(MEMORY_SECTIONS)];
    // All four are made in advance, so a memory shows empty sections where it stores nothing.
    for (size_t i = 0; i < std::size(MEMORY_SECTIONS); i++)
        sections[i] = cJSON_AddObjectToObject(out.get(), MEMORY_SECTIONS[i]);
    const cJSON* m;
    cJSON_ArrayForEach(m, stored)
    {
        const LongName* l = long_name_of_key(m->string);
        if (!l)
            continue;
        // A key of another section finds no match and is dropped. When a stored key occurs twice,
        // the first value stays.
        for (size_t i = 0; i < std::size(MEMORY_SECTIONS); i++)
            if (strcmp(l->section, MEMORY_SECTIONS[i]) == 0 && !cJSON_GetObjectItemCaseSensitive(sections[i], l->name))
                cJSON_AddItemToObject(sections[i], l->name, shown_value(l->key, m));
    }
    return out;
}

JsonPtr rest_memories_object()
{
    JsonPtr out(cJSON_CreateObject());
    double active = cfg_num("mem_act");
    cJSON_AddNumberToObject(out.get(), "active", std::isfinite(active) ? active : 0);
    cJSON* list = cJSON_AddArrayToObject(out.get(), "memories");
    // One entry for each place, with null for an empty one, so the position in the list gives the
    // number: index 4 is memory 5.
    for (int nr = 1; nr <= MEM_PLACES; nr++) {
        JsonPtr m = rest_memory_object(nr);
        cJSON_AddItemToArray(list, m ? m.release() : cJSON_CreateNull());
    }
    return out;
}

std::vector<std::string> rest_routes()
{
    std::vector<std::string> out;
    for (const Route& r : ROUTES)
        out.push_back(std::string(r.method) + " " + r.path);
    // These paths are not in the table but are recognised by memory_path and section_path, so a
    // method added there has to be added here by hand.
    for (const char* m : {"GET", "PUT", "PATCH", "DELETE"})
        out.push_back(std::string(m) + " /memories/{nr}");
    out.push_back("POST /memories/{nr}/load");
    for (const char* s : REST_SECTIONS) {
        out.push_back(std::string("GET /") + s);
        out.push_back(std::string("PATCH /") + s);
    }
    return out;
}

void rest_request(int c, const char* method, const char* path, const uint8_t* body, size_t body_len,
                  const char* api_key)
{
    Request r{c, method, path, nullptr, body, body_len, api_key};
    JsonPtr parsed;
    // The controller's firmware is raw bytes, not JSON, and reaches its handler through raw and
    // raw_len. An empty body is not an error here; handlers that need one refuse it.
    if (body_len > 0 && r.path != "/controller/firmware") {
        const char* text = reinterpret_cast<const char*>(body);
        const char* end = nullptr;
        parsed.reset(cJSON_ParseWithLengthOpts(text, body_len, &end, false));
        // cJSON stops after the first value; anything but blanks after it is not JSON.
        for (const char* p = end; parsed && p < text + body_len; p++)
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
                parsed.reset();
        if (!parsed) {
            respond_error(c, 400, "bad_json", "Body is not valid JSON");
            return;
        }
        // parsed stays alive until after dispatch, because the request holds only the plain
        // pointer.
        r.body = parsed.get();
    }
    dispatch(r);
}

void rest_step(int64_t now)
{
    if (now >= pub.next_settings_ms) {
        // Counted from now and not from the planned time, so after a long pause there is one pass
        // and no series to catch up.
        pub.next_settings_ms = now + SETTINGS_PERIOD_MS;
        publish_settings();
    }
    if (now >= pub.next_slow_ms) {
        pub.next_slow_ms = now + SLOW_PERIOD_MS;
        publish_if_changed(WS_CH_MEMORIES, pub.memories, rest_memories_object);
        publish_if_changed(WS_CH_FIRMWARE, pub.firmware, firmware_object);
        // Tested inside the slow pass, so the moment is accurate to about half a second. Unlike
        // the memories this is sent without comparing, as the uptime among its members keeps
        // changing.
        if (subscribed(WS_CH_SYSTEM) && now >= pub.next_system_ms) {
            pub.next_system_ms = now + SYSTEM_PERIOD_MS;
            JsonPtr s = system_object();
            ws_publish(WS_CH_SYSTEM, json_print(s.get()), false);
        }
    }
    // The subscription is tested first, so ws_status_due is not called when nobody listens.
    if (subscribed(WS_CH_STATUS) && ws_status_due()) {
        if (JsonPtr s = rest_status_object())
            ws_publish(WS_CH_STATUS, json_print(s.get()), true);
    }
    // Runs on every call, independent of the periods above, so a picture goes out on the first
    // pass after it is ready.
    snapshot_step(now);
}

void rest_start()
{
    // Connects the parts to the web server: requests, closed connections and the first message for
    // four channels. The status channel gets no snapshot function here.
    web_set_rest_handler(rest_request);
    web_add_close_hook(on_close);
    ws_set_snapshot(WS_CH_SETTINGS, settings_snapshot);
    ws_set_snapshot(WS_CH_MEMORIES, memories_snapshot);
    ws_set_snapshot(WS_CH_FIRMWARE, firmware_snapshot);
    ws_set_snapshot(WS_CH_SYSTEM, system_snapshot);
}

// Like the setters below it replaces the earlier function; nullptr brings back the fallback.
void rest_set_network_source(RestJsonSource build) { hooks.network = build; }
void rest_set_firmware_source(RestJsonSource build) { hooks.firmware = build; }
void rest_set_controller_source(RestJsonSource build) { hooks.controller = build; }
void rest_set_system_source(RestJsonSource build) { hooks.system = build; }
void rest_set_spectrum_source(RestSpectrumSource source) { hooks.spectrum = source; }
void rest_set_controller_upload(RestFirmwareUpload start) { hooks.controller_upload = start; }
void rest_set_snapshot_source(RestSnapshotRequest request, RestSnapshotTake take)
{
    // Set as a pair, because a request without a matching take would leave each client waiting
    // until the time limit.
    hooks.snapshot_request = request;
    hooks.snapshot_take = take;
}

void rest_reset_for_test()
{
    hooks = Hooks{};
    pub = Publishing{};
    // Forgets a waiting client without answering it. What rest_start registered with the server
    // stays registered.
    snap = SnapshotWait{};
    web_interface.reset();
}
