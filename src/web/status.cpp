// The status message "m": the receiver's telemetry, read from the FPGA's status block
// whenever it is refreshed, with derived and smoothed values, sent to every web page.
#include "web/status.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/cfg.h"
#include "core/json.h"
#include "core/log.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "web/osd_text.h"
#include "web/status_sources.h"

namespace {

constexpr size_t MSG_MAX = 4352;
constexpr int HISTORY = 160;
constexpr int64_t HISTORY_STEP_MS = 20; // 160 entries then reach 3.2 s back at any rate
constexpr int64_t SMOOTH_MAX_AGE_MS = 3000;

const char* const FILTER_NAMES[32] = {"uit", "27", "26", "25", "24", "23", "22", "21", "20", "19", "18",
                                      "17",  "16", "15", "14", "13", "12", "11", "10", "9",  "8",  "7",
                                      "6",   "5",  "4",  "3",  "2",  "1",  "33", "AM", "uit", "uit"};
const char* const LOCK_CLASS[5] = {"LOST", "MARGINAL", "FAIR", "GOOD", "PERFECT"};
constexpr double LOCK_T[5] = {0, 15, 40, 65, 85};

struct SnPoint {
    double x, db;
};
constexpr SnPoint SN_TABLE[] = {{150, 51},   {224, 48},   {311, 45},  {405, 43},   {553, 31},   {651, 27},
                                {785, 22},   {968, 18},   {1190, 15}, {1415, 11.5}, {1633, 9},  {1730, 5.7},
                                {2016, 3},   {2140, 0.3}, {2320, -5.7}, {2450, -25}};

struct NicamSample {
    int64_t time;
    uint32_t third, frames, errors;
};

struct CpuTicks {
    unsigned long long busy = 0, all = 0;
    bool valid = false;
};

struct IfaceRate {
    std::string name;
    unsigned long long rx = 0, tx = 0;
    int64_t time = 0;
};

struct State {
    bool have_counter = false;
    uint32_t counter = 0;
    int64_t last_build = 0;
    bool built_once = false;
    int64_t last_step = 0;
    bool stepped = false;
    double msq = 0;
    int lock_class = 0;
    int64_t lock_change = 0;
    double snr_smooth = NAN;
    int64_t snr_time = 0;
    double line_smooth = NAN;
    int64_t line_time = 0;
    bool lv_started[3] = {false, false, false};
    double lv[3] = {0, 0, 0};
    bool sn_invalid[2] = {false, false};
    bool sq_closed[2] = {false, false};
    NicamSample history[HISTORY] = {};
    int hist_count = 0, hist_next = 0;
    int64_t slow_time = 0;
    bool slow_done = false;
    double t_zynq = NAN, t_ad = NAN;
    CpuTicks cpu_prev[2];
    unsigned long long proc_prev = 0;
    int64_t proc_time = 0;
    bool proc_valid = false;
    double cpu_load[3] = {NAN, NAN, NAN};
    IfaceRate rates[2];
    std::string net_list = "[]";
    std::string iface_addr[2];
    std::string last;
    bool have_last = false;
};
State st;

int16_t hi16(uint32_t v) { return int16_t(uint16_t(v >> 16)); }
int16_t lo16(uint32_t v) { return int16_t(uint16_t(v & 0xFFFF)); }
const char* tf(bool b) { return b ? "true" : "false"; }

// A JSON number with the given format, or null when not finite.
std::string num_or_null(double v, const char* fmt)
{
    if (!std::isfinite(v))
        return "null";
    char b[48];
    snprintf(b, sizeof b, fmt, v);
    return b;
}

bool read_cpu(int cpu, CpuTicks& out)
{
    FILE* f = fopen("/proc/stat", "r");
    if (!f)
        return false;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        unsigned n;
        unsigned long long u, ni, s, id, io, irq, sirq;
        // %u skips blanks, so the "cpu " total line would pass as a core numbered by its user time.
        if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9')
            continue;
        if (sscanf(line, "cpu%u %llu %llu %llu %llu %llu %llu %llu", &n, &u, &ni, &s, &id, &io, &irq, &sirq) == 8 &&
            int(n) == cpu) {
            out.busy = u + ni + s + irq + sirq;
            out.all = out.busy + id + io;
            out.valid = true;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

bool read_proc_ticks(unsigned long long& ticks)
{
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f)
        return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p)
        return false;
    unsigned long long ut, stt;
    if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stt) != 2)
        return false;
    ticks = ut + stt;
    return true;
}

void update_cpu(int64_t now)
{
    for (int c = 0; c < 2; c++) {
        CpuTicks cur;
        if (!read_cpu(c, cur))
            continue;
        if (st.cpu_prev[c].valid && cur.all > st.cpu_prev[c].all)
            st.cpu_load[c] = 100.0 * double(cur.busy - st.cpu_prev[c].busy) / double(cur.all - st.cpu_prev[c].all);
        st.cpu_prev[c] = cur;
    }
    unsigned long long ticks;
    if (read_proc_ticks(ticks)) {
        if (st.proc_valid && now > st.proc_time)
            st.cpu_load[2] = 100.0 * double(ticks - st.proc_prev) /
                             (double(sysconf(_SC_CLK_TCK)) * double(now - st.proc_time) / 1000.0);
        st.proc_prev = ticks;
        st.proc_time = now;
        st.proc_valid = true;
    }
}

struct IfaceInfo {
    std::string name;
    bool up = false;
    std::string ip;
    unsigned long long rx = 0, tx = 0;
    bool listed = false;
};

void update_net(int64_t now)
{
    const char* kinds[2] = {"usb", "eth"};
    IfaceInfo info[2];
    FILE* f = fopen("/proc/net/dev", "r");
    if (!f)
        return; // the previous list and addresses stay
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char* colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = ' ';
        char name[16];
        unsigned long long rx, tx;
        if (sscanf(line, " %15s %llu %*u %*u %*u %*u %*u %*u %*u %llu", name, &rx, &tx) != 3)
            continue;
        for (int k = 0; k < 2; k++)
            if (!info[k].listed && strncmp(name, kinds[k], 3) == 0) {
                info[k].listed = true;
                info[k].name = name;
                info[k].rx = rx;
                info[k].tx = tx;
            }
    }
    fclose(f);
    ifaddrs* list = nullptr;
    bool have_addrs = getifaddrs(&list) == 0;
    if (have_addrs) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            for (int k = 0; k < 2; k++) {
                if (!info[k].listed || info[k].name != a->ifa_name)
                    continue;
                info[k].up = a->ifa_flags & IFF_UP;
                if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && info[k].ip.empty()) {
                    char b[INET_ADDRSTRLEN];
                    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, b, sizeof b))
                        info[k].ip = b;
                }
            }
        }
        freeifaddrs(list);
    }
    std::string out = "[";
    for (int k = 0; k < 2; k++) {
        // Follows address changes (network applied, DHCP), so the client counts stay right.
        if (have_addrs && info[k].ip != st.iface_addr[k]) {
            st.iface_addr[k] = info[k].ip;
            src_set_iface_addr(k, info[k].ip);
        }
        if (!info[k].listed)
            continue;
        double rx = 0, tx = 0;
        IfaceRate& r = st.rates[k];
        // Counters that went back (the interface was recreated) give no rate.
        if (r.name == info[k].name && now > r.time && info[k].rx >= r.rx && info[k].tx >= r.tx) {
            double secs = double(now - r.time) / 1000.0;
            rx = double(info[k].rx - r.rx) * 8 / secs / 1000;
            tx = double(info[k].tx - r.tx) * 8 / secs / 1000;
        }
        r = IfaceRate{info[k].name, info[k].rx, info[k].tx, now};
        ClientCounts cc = src_clients_on(k);
        char obj[256];
        snprintf(obj, sizeof obj,
                 "%s{\"k\":\"%s\",\"n\":\"%s\",\"up\":%s,\"ip\":\"%s\",\"rx\":%.0f,\"tx\":%.0f,\"pv\":%d,\"pa\":%d,"
                 "\"rv\":%d,\"ra\":%d,\"vb\":%d}",
                 out.size() > 1 ? "," : "", kinds[k], info[k].name.c_str(), tf(info[k].up), info[k].ip.c_str(), rx,
                 tx, cc.pages, cc.audio, cc.rtsp_video, cc.rtsp_audio, cc.vban);
        out += obj;
    }
    out += "]";
    if (out.size() <= 512)
        st.net_list = out;
}

void slow_updates(int64_t now)
{
    if (st.slow_done && now - st.slow_time < 1000)
        return;
    st.slow_done = true;
    st.slow_time = now;
    st.t_zynq = zynq_temperature();
    st.t_ad = ad936x_temperature();
    update_cpu(now);
    update_net(now);
}

double nicam_level_db(uint32_t r324)
{
    double m = (r324 >> 17) & 0xFF;
    double e = (r324 >> 25) & 0x1F;
    double f = cfg_bool("nc585") ? 5850000.0 : 6552000.0;
    return 20 * std::log10(std::fmax(m * 600 * std::pow(2.0, e) / 3145728 * 412 / f, 0.000001)) + 2.3;
}

double fm_level_db(unsigned v, double carrier_mhz)
{
    return 20 * std::log10(std::fmax(v / 1.55625 * 412 / (carrier_mhz * 1000000), 0.000001)) - 1.9;
}

double meter_db(unsigned v) { return v == 0 ? -99.0 : 20.3 + 20 * std::log10(v / 32768.0); }

double am_level_pct(int16_t s) { return (0.55 - s * 412.0 / 5000000.0) * 100; }

void smooth_level(int i, double v)
{
    if (!st.lv_started[i]) {
        st.lv[i] = v;
        st.lv_started[i] = true;
    } else {
        st.lv[i] += (v - st.lv[i]) * 0.05;
    }
}

void nicam_rates(int64_t now, uint32_t third, uint32_t frames, uint32_t errors, double& ber, double& err)
{
    ber = 0;
    err = 0;
    const NicamSample* ref = nullptr;
    for (int i = 0; i < st.hist_count; i++) {
        const NicamSample& s = st.history[(st.hist_next - 1 - i + HISTORY) % HISTORY];
        if (now - s.time >= 2000) {
            ref = &s;
            break;
        }
    }
    if (ref) {
        uint32_t de = errors - ref->errors;
        uint32_t df = frames - ref->frames;
        if (df != 0)
            ber = double(de) / (double(df) * 448);
        if (now > ref->time)
            err = double(de) / (double(now - ref->time) / 1000.0);
    }
    bool due = st.hist_count == 0 ||
               now - st.history[(st.hist_next - 1 + HISTORY) % HISTORY].time >= HISTORY_STEP_MS;
    if (due) {
        st.history[st.hist_next] = {now, third, frames, errors};
        st.hist_next = (st.hist_next + 1) % HISTORY;
        if (st.hist_count < HISTORY)
            st.hist_count++;
    }
}

std::string cnr_text(uint32_t r268)
{
    if (cfg_str("mod") == "am") {
        double am = src_am_snr();
        if (!std::isfinite(am))
            return "null";
        return num_or_null(am < 0 ? -1 : am, "%.0f");
    }
    double cn = src_spectrum_cn();
    if (std::isfinite(cn))
        return num_or_null(cn < 0 ? -1 : cn, "%.0f");
    if (!(r268 & reg::ST_CN_VALID))
        return "null";
    if (r268 & reg::ST_CN_LOW)
        return "-1";
    return std::to_string((r268 >> 24) & 0x3F);
}

std::string vban_state()
{
    std::string s;
    JsonPtr list = cfg_get_json("vban_dst");
    for (int i = 0; i < 6; i++)
        s += cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list.get(), i), "on")) ? 'x' : '-';
    return s;
}

std::string osd_member()
{
    JsonPtr arr(cJSON_CreateArray());
    cJSON_AddItemToArray(arr.get(), cJSON_CreateString(osd_expanded(0).c_str()));
    cJSON_AddItemToArray(arr.get(), cJSON_CreateString(osd_expanded(1).c_str()));
    return json_print(arr.get());
}

void update_lock_class(int64_t now)
{
    if (now - st.lock_change < 1000)
        return;
    int c = st.lock_class;
    if (c < 4 && st.msq >= LOCK_T[c + 1] + 5) {
        while (c < 4 && st.msq >= LOCK_T[c + 1] + 5)
            c++;
    } else {
        while (c > 0 && st.msq < LOCK_T[c] - 5)
            c--;
    }
    if (c != st.lock_class) {
        st.lock_class = c;
        st.lock_change = now;
    }
}

void update_squelch(const double sn[2])
{
    double thr = cfg_num("sql_sn");
    if (!std::isfinite(thr))
        thr = 0;
    bool closed[2];
    for (int i = 0; i < 2; i++) {
        if (sn[i] < -3)
            st.sn_invalid[i] = true;
        else if (sn[i] >= 0)
            st.sn_invalid[i] = false;
        closed[i] = st.sq_closed[i];
        if (thr > sn[i])
            closed[i] = true;
        else if (sn[i] >= thr + 3)
            closed[i] = false;
    }
    st.sq_closed[0] = closed[0];
    st.sq_closed[1] = closed[1];
    src_squelch_update(closed[0], closed[1]);
}

} // namespace

double status_fm_snr(unsigned noise)
{
    constexpr size_t N = sizeof SN_TABLE / sizeof SN_TABLE[0];
    if (noise <= SN_TABLE[0].x)
        return SN_TABLE[0].db;
    if (noise >= SN_TABLE[N - 1].x)
        return SN_TABLE[N - 1].db;
    for (size_t i = 1; i < N; i++)
        if (noise <= SN_TABLE[i].x) {
            const SnPoint &a = SN_TABLE[i - 1], &b = SN_TABLE[i];
            return a.db + (noise - a.x) * (b.db - a.db) / (b.x - a.x);
        }
    return SN_TABLE[N - 1].db;
}

std::string status_nicam_name(uint32_t r328, uint32_t r332)
{
    uint8_t b[8];
    for (int i = 0; i < 4; i++) {
        b[i] = uint8_t(r328 >> (24 - 8 * i));
        b[4 + i] = uint8_t(r332 >> (24 - 8 * i));
    }
    int last = 7;
    while (last >= 0 && b[last] == 0)
        last--;
    std::string out;
    for (int i = 0; i <= last; i++) {
        uint8_t c = b[i];
        bool keep = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
        out += keep ? char(c) : '-';
    }
    return out;
}

std::string status_iface_addr(const char* kind)
{
    if (strcmp(kind, "usb") == 0)
        return st.iface_addr[0];
    if (strcmp(kind, "eth") == 0)
        return st.iface_addr[1];
    return {};
}

std::optional<std::string> status_last()
{
    if (!st.have_last)
        return std::nullopt;
    return st.last;
}

double status_video_snr(int64_t now)
{
    return (std::isfinite(st.snr_smooth) && now - st.snr_time <= SMOOTH_MAX_AGE_MS) ? st.snr_smooth : NAN;
}

double status_line_hz(int64_t now)
{
    return (std::isfinite(st.line_smooth) && now - st.line_time <= SMOOTH_MAX_AGE_MS) ? st.line_smooth : NAN;
}

void status_reset_for_test() { st = State{}; }

void status_step(int64_t now)
{
    if (!bank_present())
        return;
    uint32_t counter = reg_read(reg::STATUS_COUNT);
    if (st.have_counter && counter == st.counter && now - st.last_build < 1000)
        return;

    // The FPGA refreshes the block between two counter values; re-read on a change.
    uint32_t r[40];
    for (int attempt = 0; attempt < 3; attempt++) {
        for (int i = 0; i < 40; i++)
            r[i] = reg_read(reg::ST_FIRST + 4 * uint32_t(i));
        uint32_t again = reg_read(reg::STATUS_COUNT);
        bool same = again == counter;
        counter = again;
        if (same)
            break;
    }
    st.counter = counter;
    st.have_counter = true;
    auto R = [&](uint32_t off) { return r[(off - reg::ST_FIRST) / 4]; };

    uint32_t r256 = R(reg::ST_LOCK), r272 = R(reg::ST_TIMING);
    double q = src_ms_quality() * 100;
    double msc = q;
    if (!(r272 & (1u << 28)))
        q = std::fmax(q - 25, 0);
    double dt = st.stepped ? std::fmin(double(now - st.last_step) / 1000.0, 1.0) : 0;
    st.last_step = now;
    st.stepped = true;
    double tau = q < st.msq ? 0.3 : 2.0;
    st.msq += (1 - std::exp(-dt / tau)) * (q - st.msq);
    update_lock_class(now);

    if (!src_any_status_listener() && st.built_once && now - st.last_build < 500)
        return;
    st.last_build = now;
    st.built_once = true;

    slow_updates(now);

    // Video S/N and line frequency.
    bool sync = r256 & reg::ST_SYNC_BIT;
    uint32_t r292 = R(reg::ST_VIDEO_SN);
    double sn = NAN;
    if (sync && (R(reg::ST_SEARCH) & reg::ST_SEARCH_VLOCK) && lo16(r292) > 0) {
        double w = lo16(r292);
        double b = (r292 >> 16) * 0.0625;
        sn = b <= 0 ? 60 : 20 * std::log10(w * 7 / 3 / (b / 1.6));
        if (std::isfinite(st.snr_smooth) && now - st.snr_time <= SMOOTH_MAX_AGE_MS)
            st.snr_smooth += (sn - st.snr_smooth) / 4;
        else
            st.snr_smooth = sn;
        st.snr_time = now;
    }
    double line_hz = 27000000.0 / (1728 + lo16(r272) / 256.0);
    if (sync) {
        if (std::isfinite(st.line_smooth) && now - st.line_time <= SMOOTH_MAX_AGE_MS)
            st.line_smooth += (line_hz - st.line_smooth) / 10;
        else
            st.line_smooth = line_hz;
        st.line_time = now;
    }

    // Sound.
    uint32_t r324 = R(reg::ST_NICAM), r336 = R(reg::ST_FM_CARRIERS);
    double snd_sn[2] = {status_fm_snr(R(reg::ST_NOISE_L) & 0xFFFF), status_fm_snr(R(reg::ST_NOISE_R) & 0xFFFF)};
    update_squelch(snd_sn);
    smooth_level(0, nicam_level_db(r324));
    smooth_level(1, fm_level_db(r336 >> 16, src_sound_carrier_mhz(1)));
    smooth_level(2, fm_level_db(r336 & 0xFFFF, src_sound_carrier_mhz(2)));
    double ber, err;
    nicam_rates(now, R(reg::ST_NICAM_THIRD), R(reg::ST_NICAM_FRAMES), R(reg::ST_NICAM_ERRORS), ber, err);
    std::string nc_name = status_nicam_name(R(reg::ST_NICAM_NAME1), R(reg::ST_NICAM_NAME2));
    uint32_t r340 = R(reg::ST_METER_NICAM), r344 = R(reg::ST_METER_FM), r348 = R(reg::ST_METER_OUT);

    // Picture and AM.
    uint32_t r32 = reg_read(reg::PICTURE), r40 = reg_read(reg::COLOUR_PLL_FREQ), r44 = reg_read(reg::COLOUR_PLL_PHASE);
    uint32_t r308 = R(reg::ST_AM_PLL), r260 = R(reg::ST_VIDEO_LEVELS);
    bool am_levels = (r308 & (1u << 30)) && (r256 & reg::ST_LOCK_BIT) && (r256 & reg::ST_SYNC_BIT);
    unsigned filt_code = ((r256 >> 14) & 3) * 8 + ((r256 >> 27) & 7);

    double f_mhz = src_sdr_mhz();
    double frf = src_sdr_to_rf(f_mhz);
    SearchState zoek = src_search_state();
    JsonPtr zoek_txt(cJSON_CreateString(zoek.text.c_str()));
    StreamFigures sf = src_stream_figures();
    NtpFigures ntp = src_ntp_figures();
    PreviewFigures pf = src_preview_figures();

    std::string cpu = "null";
    if (std::isfinite(st.cpu_load[0]) && std::isfinite(st.cpu_load[1]) && std::isfinite(st.cpu_load[2])) {
        char b[64];
        snprintf(b, sizeof b, "[%.0f,%.0f,%.0f]", st.cpu_load[0], st.cpu_load[1], st.cpu_load[2]);
        cpu = b;
    }
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::string tijd = wall.tv_sec > 1700000000 ? std::to_string(int64_t(wall.tv_sec)) : "null";
    bool am = cfg_str("mod") == "am";
    int vbw = src_am_video_mhz();

    char msg[MSG_MAX];
    int len = snprintf(
        msg, sizeof msg,
        "{\"t\":\"m\",\"seq\":%u,\"f\":%.6f,\"frf\":%.6f,\"lock\":%s,\"sync\":%s,\"hst\":%u,\"win\":%u,\"v\":%s,"
        "\"vst\":%u,\"vq\":%u,\"msq\":%.0f,\"msc\":%.0f,\"msl\":\"%s\",\"veld\":%u,\"lijnHz\":%.3f,\"fase\":%.2f,"
        "\"zwart\":%.1f,\"afc\":%.1f,\"sn\":%s,\"clk\":%u,\"spk\":%u,\"cnr\":%s,\"filt\":\"%s\",\"gain\":%s,"
        "\"rssi\":%s,\"ana\":%d,\"t_zynq\":%s,\"t_ad\":%s,\"heet\":%d,"
        "\"nc\":{\"lock\":%s,\"mode\":%d,\"mir\":%s,\"naam\":\"%s\",\"agc\":%d,\"cb\":\"%d%d%d%d%d\",\"ber\":%.3g,"
        "\"err\":%.0f},"
        "\"lv\":{\"nc\":%.1f,\"l\":%s,\"r\":%s,\"snl\":%s,\"snr\":%s},\"src\":\"%s\","
        "\"vu\":{\"nl\":%.1f,\"nr\":%.1f,\"fl\":%.1f,\"fr\":%.1f,\"ol\":%.1f,\"or\":%.1f},"
        "\"mute\":{\"l\":%s,\"r\":%s},"
        "\"prev\":{\"fps\":%.1f,\"enc\":%.1f,\"kleur\":%s,\"burst\":%s,\"pll_hz\":%.0f,\"pll_deg\":%.0f,"
        "\"pll_burst\":%.0f},"
        "\"zoek\":{\"act\":%s,\"dir\":%d,\"txt\":%s},"
        "\"wss\":{\"ok\":%s,\"g1\":\"%s\",\"ar\":\"%s\",\"fmt\":\"%s\"},"
        "\"vban\":{\"st\":\"%s\",\"pkts\":%u,\"drop\":%u},"
        "\"stream\":{\"n\":%d,\"w\":%d,\"h\":%d,\"fps\":%.1f,\"enc\":%.1f,\"kbps\":%.0f},"
        "\"am\":{\"on\":%s,\"lock\":%s,\"hz\":%.0f,\"tip\":%u,\"tp\":%s,\"zw\":%s,\"wit\":%s,\"vbw\":%d},"
        "\"cpu\":%s,\"net\":%s,\"tijd\":%s,\"ntp\":{\"bron\":%d,\"laatst\":%lld,\"pog\":%d,\"fout\":%d},\"tnr\":%d,"
        "\"dtnr\":{\"ml\":%u,\"mh\":%u,\"zw\":%s,\"lv\":%d,\"ct\":%d,\"sp\":%s,\"kl\":%s,\"p2\":%d,\"p98\":%d,"
        "\"bu\":%s},"
        "\"dc\":{\"on\":%s,\"t\":%.0f,\"d\":%.0f}}",
        counter, f_mhz, frf, tf(r256 & reg::ST_LOCK_BIT), tf(sync), (r272 >> 29) & 7, (r272 >> 24) & 7,
        tf(r272 & (1u << 28)), (r272 >> 18) & 3, (r272 >> 16) & 3, st.msq, msc, LOCK_CLASS[st.lock_class],
        (r272 & (1u << 27)) ? 2u : 1u, line_hz, hi16(R(reg::ST_COLOUR_PHASE)) * 0.0625,
        hi16(r260) * 27000000.0 / 65536 / 1000, am ? 0.0 : src_afc_khz(), num_or_null(sn, "%.1f").c_str(),
        R(reg::ST_EVENTS) >> 16, R(reg::ST_EVENTS) & 0xFFFF, cnr_text(R(reg::ST_CN)).c_str(), FILTER_NAMES[filt_code],
        num_or_null(src_gain_db(), "%.0f").c_str(), num_or_null(src_rssi(), "%.2f").c_str(),
        int(ad_rf_bandwidth_mhz()), num_or_null(st.t_zynq, "%.1f").c_str(), num_or_null(st.t_ad, "%.1f").c_str(),
        src_heat_state(),
        // nc
        tf(r324 & (1u << 31)), int((r324 >> 6) & 7), tf(r324 & (1u << 30)), nc_name.c_str(), int((r324 >> 25) & 0x1F),
        int((r324 >> 9) & 1), int((r324 >> 8) & 1), int((r324 >> 7) & 1), int((r324 >> 6) & 1), int((r324 >> 5) & 1),
        ber, err,
        // lv
        st.lv[0], st.sn_invalid[0] ? "null" : num_or_null(st.lv[1], "%.1f").c_str(),
        st.sn_invalid[1] ? "null" : num_or_null(st.lv[2], "%.1f").c_str(),
        st.sn_invalid[0] ? "null" : num_or_null(snd_sn[0], "%.0f").c_str(),
        st.sn_invalid[1] ? "null" : num_or_null(snd_sn[1], "%.0f").c_str(), (r324 & 3) == 0 ? "NICAM" : "FM",
        // vu
        meter_db(r340 >> 16), meter_db(r340 & 0xFFFF), meter_db(r344 >> 16), meter_db(r344 & 0xFFFF),
        meter_db(r348 >> 16), meter_db(r348 & 0xFFFF), tf(r324 & (1u << 2)), tf(r324 & (1u << 3)),
        // prev
        pf.fps, pf.enc_ms, tf(r32 & reg::PICTURE_COLOUR), tf(r32 & reg::PICTURE_BURST),
        int32_t(r40) * 27000000.0 / 4294967296.0, hi16(r44) * 360.0 / 65536, (r44 & 0xFFFF) * 100.0 / 8468,
        // zoek
        tf(zoek.active), zoek.dir, json_print(zoek_txt.get()).c_str(),
        // wss
        "false", "-", "16:9", "",
        // vban
        vban_state().c_str(), 0u, 0u,
        // stream
        sf.viewers, sf.width, sf.height, sf.fps, sf.enc_ms, sf.kbps,
        // am
        tf(r308 & (1u << 30)), tf(r308 & (1u << 31)), int32_t(R(reg::ST_AM_PLL_FREQ)) * 54000000.0 / 4294967296.0,
        r308 & 0x1FFFF, am_levels ? num_or_null(am_level_pct(lo16(r260)), "%.1f").c_str() : "null",
        am_levels ? num_or_null(am_level_pct(hi16(r260)), "%.1f").c_str() : "null",
        am_levels ? num_or_null(am_level_pct(lo16(R(reg::ST_AM_WHITE))), "%.1f").c_str() : "null", vbw,
        // system
        cpu.c_str(), st.net_list.c_str(), tijd.c_str(), ntp.source, (long long)ntp.last, ntp.attempts, ntp.errors,
        0,
        // dtnr
        0u, 0u, "false", 0, 0, "false", "false", -999, -999, "false",
        // dc
        tf(src_declick_on()), src_declick_first(), src_declick_second());
    if (len < 0 || size_t(len) >= MSG_MAX)
        return;
    std::string text(msg, size_t(len));
    std::string osd = osd_member();
    if (text.size() + osd.size() < 4342)
        text = text.substr(0, text.size() - 1) + ",\"osdt\":" + osd + "}";
    st.last = text;
    st.have_last = true;
    src_broadcast_status(st.last);
}
