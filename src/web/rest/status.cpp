// The REST status object: the last status message under long names, with the active LNB.
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "core/mem.h"
#include "web/rest.h"
#include "web/rest/routes.h"
#include "web/status.h"

namespace {

// The status object: long name <- dotted path in the status message.
struct StatusName {
    const char* name;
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
constexpr StatusName STATUS_TEMPERATURE[] = {{"zynqC", "t_zynq"}, {"ad936xC", "t_ad"}};

struct StatusGroup {
    const char* name;
    const StatusName* names;
    size_t count;
};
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

// Follows a dotted path of at most two components.
const cJSON* status_source(const cJSON* m, const char* path)
{
    const char* dot = strchr(path, '.');
    if (!dot)
        return cJSON_GetObjectItemCaseSensitive(m, path);
    std::string head(path, size_t(dot - path));
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(m, head.c_str()), dot + 1);
}

void add_status_names(cJSON* to, const cJSON* m, const StatusName* names, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (const cJSON* v = status_source(m, names[i].source))
            cJSON_AddItemToObject(to, names[i].name, cJSON_Duplicate(v, true));
}

cJSON* lnb_object()
{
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

} // namespace

void rest_get_status(const RestRequest& r)
{
    JsonPtr s = rest_status_object();
    if (!s) {
        rest_respond_empty(r.c, 503);
        return;
    }
    rest_respond_json(r.c, 200, s.get());
}

JsonPtr rest_status_object()
{
    std::optional<std::string> last = status_last();
    if (!last)
        return nullptr;
    JsonPtr m(cJSON_ParseWithLength(last->data(), last->size()));
    if (!cJSON_IsObject(m.get()))
        return nullptr;
    JsonPtr out(cJSON_CreateObject());
    add_status_names(out.get(), m.get(), STATUS_TOP, std::size(STATUS_TOP));
    for (const StatusGroup& g : STATUS_GROUPS) {
        cJSON* sub = cJSON_AddObjectToObject(out.get(), g.name);
        add_status_names(sub, m.get(), g.names, g.count);
    }
    cJSON_AddItemToObject(out.get(), "lnb", lnb_object());
    cJSON* temp = cJSON_AddObjectToObject(out.get(), "temperature");
    add_status_names(temp, m.get(), STATUS_TEMPERATURE, std::size(STATUS_TEMPERATURE));
    return out;
}

