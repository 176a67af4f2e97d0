// The status message "m": the receiver's telemetry, read from the FPGA's status block
// whenever it is refreshed, with derived and smoothed values, sent to every web page.
#include "web/status.h"

#include <unistd.h>

#include <charconv>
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
#include "rx/rx_settings.h"
#include "system/host.h"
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
    StatusSnapshot snap;    // being filled
    StatusSnapshot shown;   // the snapshot of the last status message
    bool shown_json = true; // its text is JSON (every unguarded number finite)
    bool shown_osd = false; // its text has "osdt"
};
State st;

int16_t hi16(uint32_t v) { return int16_t(uint16_t(v >> 16)); }
int16_t lo16(uint32_t v) { return int16_t(uint16_t(v & 0xFFFF)); }
const char* tf(bool b) { return b ? "true" : "false"; }

bool read_cpu(int cpu, CpuTicks& out)
{
    for (const HostCpuTicks& t : host_cpu_ticks().value_or(std::vector<HostCpuTicks>{})) {
        if (t.cpu != cpu || t.count < 7)
            continue;
        const unsigned long long* v = t.ticks; // user nice system idle iowait irq softirq
        out.busy = v[0] + v[1] + v[2] + v[5] + v[6];
        out.all = out.busy + v[3] + v[4];
        out.valid = true;
        return true;
    }
    return false;
}

bool read_proc_ticks(unsigned long long& ticks)
{
    std::optional<unsigned long long> t = host_process_ticks();
    if (t)
        ticks = *t;
    return t.has_value();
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
    std::optional<std::vector<HostIfaceBytes>> counters = host_iface_bytes();
    if (!counters)
        return; // the previous list and addresses stay
    for (const HostIfaceBytes& c : *counters)
        for (int k = 0; k < 2; k++)
            if (!info[k].listed && strncmp(c.name.c_str(), kinds[k], 3) == 0) {
                info[k].listed = true;
                info[k].name = c.name;
                info[k].rx = c.rx;
                info[k].tx = c.tx;
            }
    std::optional<std::vector<HostInterface>> ifs = host_interfaces();
    bool have_addrs = ifs.has_value();
    for (const HostInterface& i : ifs.value_or(std::vector<HostInterface>{}))
        for (int k = 0; k < 2; k++)
            if (info[k].listed && info[k].name == i.name) {
                info[k].up = i.up;
                info[k].ip = i.ipv4;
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

void read_system(int64_t now)
{
    st.t_zynq = zynq_temperature();
    st.t_ad = ad936x_temperature();
    update_cpu(now);
    update_net(now);
}

double nicam_level_db(uint32_t r324)
{
    double m = (r324 >> 17) & 0xFF;
    double e = (r324 >> 25) & 0x1F;
    double f = cfg_bool(KEY_NC585) ? 5850000.0 : 6552000.0;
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
    double thr = cfg_num(KEY_SQL_SN);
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

// ---- The message text -------------------------------------------------------------

// Appends into a fixed buffer; a text that does not fit marks the writer full and the
// message is dropped, as the formatted message of MSG_MAX or more characters was.
class MsgWriter {
public:
    MsgWriter(char* buf, size_t cap) : b_(buf), p_(buf), end_(buf + cap) {}
    size_t size() const { return size_t(p_ - b_); }
    bool full() const { return full_; }
    // false once a number was written that JSON has no text for (NaN, infinity).
    bool json() const { return json_; }
    void truncate(size_t n)
    {
        p_ = b_ + n;
        full_ = false;
    }

    void raw(const char* s, size_t n)
    {
        if (size_t(end_ - p_) < n) {
            full_ = true;
            p_ = end_;
            return;
        }
        memcpy(p_, s, n);
        p_ += n;
    }
    template <size_t N> void lit(const char (&s)[N]) { raw(s, N - 1); }
    void str(const char* s) { raw(s, strlen(s)); }
    void str(const std::string& s) { raw(s.c_str(), strlen(s.c_str())); } // as "%s" would
    void ch(char c) { raw(&c, 1); }
    void tf(bool b)
    {
        if (b)
            lit("true");
        else
            lit("false");
    }
    template <typename I> void integer(I v)
    {
        char t[24];
        auto r = std::to_chars(t, t + sizeof t, v);
        raw(t, size_t(r.ptr - t));
    }
    // "%.<prec>f"
    void fixed(double v, int prec)
    {
        char t[400];
        raw(t, format_fixed(t, sizeof t, v, prec));
        if (!std::isfinite(v))
            json_ = false;
    }
    // "%.<prec>f", or null when not finite.
    void fixed_or_null(double v, int prec)
    {
        if (std::isfinite(v))
            fixed(v, prec);
        else
            lit("null");
    }
    // "%.3g"
    void g3(double v)
    {
        char t[64];
        auto r = std::to_chars(t, t + sizeof t, v, std::chars_format::general, 3);
        raw(t, size_t(r.ptr - t));
        if (!std::isfinite(v))
            json_ = false;
    }
    // A JSON string escaped the way cJSON prints it (the text up to its first zero byte).
    void json_string(const std::string& s)
    {
        ch('"');
        for (const char* c = s.c_str(); *c; c++) {
            unsigned char u = static_cast<unsigned char>(*c);
            if (u > 31 && u != '"' && u != '\\') {
                ch(char(u));
                continue;
            }
            ch('\\');
            switch (u) {
            case '"': ch('"'); break;
            case '\\': ch('\\'); break;
            case '\b': ch('b'); break;
            case '\f': ch('f'); break;
            case '\n': ch('n'); break;
            case '\r': ch('r'); break;
            case '\t': ch('t'); break;
            default: {
                static const char HEX[] = "0123456789abcdef";
                char e[5] = {'u', '0', '0', HEX[u >> 4], HEX[u & 15]};
                raw(e, 5);
            }
            }
        }
        ch('"');
    }

    // printf's "%.<prec>f" text of v into t (to_chars gives exactly that, also for
    // "nan", "-nan", "inf" and "-0.0").
    static size_t format_fixed(char* t, size_t cap, double v, int prec)
    {
        auto r = std::to_chars(t, t + cap, v, std::chars_format::fixed, prec);
        return size_t(r.ptr - t);
    }

private:
    char* b_;
    char* p_;
    char* end_;
    bool full_ = false;
    bool json_ = true;
};

// The fixed format of the message, member by member.
void write_message(MsgWriter& w, const StatusSnapshot& s)
{
    const auto& t = s.top;
    w.lit("{\"t\":\"m\",\"seq\":");
    w.integer(t.seq);
    w.lit(",\"f\":");
    w.fixed(t.f, 6);
    w.lit(",\"frf\":");
    w.fixed(t.frf, 6);
    w.lit(",\"lock\":");
    w.tf(t.lock);
    w.lit(",\"sync\":");
    w.tf(t.sync);
    w.lit(",\"hst\":");
    w.integer(t.hst);
    w.lit(",\"win\":");
    w.integer(t.win);
    w.lit(",\"v\":");
    w.tf(t.v);
    w.lit(",\"vst\":");
    w.integer(t.vst);
    w.lit(",\"vq\":");
    w.integer(t.vq);
    w.lit(",\"msq\":");
    w.fixed(t.msq, 0);
    w.lit(",\"msc\":");
    w.fixed(t.msc, 0);
    w.lit(",\"msl\":\"");
    w.str(t.msl);
    w.lit("\",\"veld\":");
    w.integer(t.veld);
    w.lit(",\"lijnHz\":");
    w.fixed(t.line_hz, 3);
    w.lit(",\"fase\":");
    w.fixed(t.fase, 2);
    w.lit(",\"zwart\":");
    w.fixed(t.zwart, 1);
    w.lit(",\"afc\":");
    w.fixed(t.afc, 1);
    w.lit(",\"sn\":");
    w.fixed_or_null(t.sn, 1);
    w.lit(",\"clk\":");
    w.integer(t.clk);
    w.lit(",\"spk\":");
    w.integer(t.spk);
    w.lit(",\"cnr\":");
    w.fixed_or_null(t.cnr, 0);
    w.lit(",\"filt\":\"");
    w.str(t.filt);
    w.lit("\",\"gain\":");
    w.fixed_or_null(t.gain, 0);
    w.lit(",\"rssi\":");
    w.fixed_or_null(t.rssi, 2);
    w.lit(",\"ana\":");
    w.integer(t.ana);
    w.lit(",\"t_zynq\":");
    w.fixed_or_null(s.temp.zynq, 1);
    w.lit(",\"t_ad\":");
    w.fixed_or_null(s.temp.ad, 1);
    w.lit(",\"heet\":");
    w.integer(t.heet);

    w.lit(",\"nc\":{\"lock\":");
    w.tf(s.nc.lock);
    w.lit(",\"mode\":");
    w.integer(s.nc.mode);
    w.lit(",\"mir\":");
    w.tf(s.nc.mir);
    w.lit(",\"naam\":\"");
    w.str(s.nc.naam);
    w.lit("\",\"agc\":");
    w.integer(s.nc.agc);
    w.lit(",\"cb\":\"");
    w.str(s.nc.cb);
    w.lit("\",\"ber\":");
    w.g3(s.nc.ber);
    w.lit(",\"err\":");
    w.fixed(s.nc.err, 0);

    w.lit("},\"lv\":{\"nc\":");
    w.fixed(s.lv.nc, 1);
    w.lit(",\"l\":");
    w.fixed_or_null(s.lv.l, 1);
    w.lit(",\"r\":");
    w.fixed_or_null(s.lv.r, 1);
    w.lit(",\"snl\":");
    w.fixed_or_null(s.lv.snl, 0);
    w.lit(",\"snr\":");
    w.fixed_or_null(s.lv.snr, 0);
    w.lit("},\"src\":\"");
    w.str(s.src);

    w.lit("\",\"vu\":{\"nl\":");
    w.fixed(s.vu.nl, 1);
    w.lit(",\"nr\":");
    w.fixed(s.vu.nr, 1);
    w.lit(",\"fl\":");
    w.fixed(s.vu.fl, 1);
    w.lit(",\"fr\":");
    w.fixed(s.vu.fr, 1);
    w.lit(",\"ol\":");
    w.fixed(s.vu.ol, 1);
    w.lit(",\"or\":");
    w.fixed(s.vu.out_r, 1);

    w.lit("},\"mute\":{\"l\":");
    w.tf(s.mute.l);
    w.lit(",\"r\":");
    w.tf(s.mute.r);

    w.lit("},\"prev\":{\"fps\":");
    w.fixed(s.prev.fps, 1);
    w.lit(",\"enc\":");
    w.fixed(s.prev.enc, 1);
    w.lit(",\"kleur\":");
    w.tf(s.prev.kleur);
    w.lit(",\"burst\":");
    w.tf(s.prev.burst);
    w.lit(",\"pll_hz\":");
    w.fixed(s.prev.pll_hz, 0);
    w.lit(",\"pll_deg\":");
    w.fixed(s.prev.pll_deg, 0);
    w.lit(",\"pll_burst\":");
    w.fixed(s.prev.pll_burst, 0);

    w.lit("},\"zoek\":{\"act\":");
    w.tf(s.zoek.act);
    w.lit(",\"dir\":");
    w.integer(s.zoek.dir);
    w.lit(",\"txt\":");
    w.json_string(s.zoek.txt);

    w.lit("},\"wss\":{\"ok\":");
    w.tf(s.wss.ok);
    w.lit(",\"g1\":\"");
    w.str(s.wss.g1);
    w.lit("\",\"ar\":\"");
    w.str(s.wss.ar);
    w.lit("\",\"fmt\":\"");
    w.str(s.wss.fmt);

    w.lit("\"},\"vban\":{\"st\":\"");
    w.str(s.vban.st);
    w.lit("\",\"pkts\":");
    w.integer(s.vban.pkts);
    w.lit(",\"drop\":");
    w.integer(s.vban.drop);

    w.lit("},\"stream\":{\"n\":");
    w.integer(s.stream.n);
    w.lit(",\"w\":");
    w.integer(s.stream.w);
    w.lit(",\"h\":");
    w.integer(s.stream.h);
    w.lit(",\"fps\":");
    w.fixed(s.stream.fps, 1);
    w.lit(",\"enc\":");
    w.fixed(s.stream.enc, 1);
    w.lit(",\"kbps\":");
    w.fixed(s.stream.kbps, 0);

    w.lit("},\"am\":{\"on\":");
    w.tf(s.am.on);
    w.lit(",\"lock\":");
    w.tf(s.am.lock);
    w.lit(",\"hz\":");
    w.fixed(s.am.hz, 0);
    w.lit(",\"tip\":");
    w.integer(s.am.tip);
    w.lit(",\"tp\":");
    w.fixed_or_null(s.am.tp, 1);
    w.lit(",\"zw\":");
    w.fixed_or_null(s.am.zw, 1);
    w.lit(",\"wit\":");
    w.fixed_or_null(s.am.wit, 1);
    w.lit(",\"vbw\":");
    w.integer(s.am.vbw);

    w.lit("},\"cpu\":");
    if (s.cpu.known) {
        w.ch('[');
        w.fixed(s.cpu.core0, 0);
        w.ch(',');
        w.fixed(s.cpu.core1, 0);
        w.ch(',');
        w.fixed(s.cpu.process, 0);
        w.ch(']');
    } else {
        w.lit("null");
    }
    w.lit(",\"net\":");
    w.str(s.net);
    w.lit(",\"tijd\":");
    if (s.tijd.known)
        w.integer(s.tijd.seconds);
    else
        w.lit("null");
    w.lit(",\"ntp\":{\"bron\":");
    w.integer(s.ntp.bron);
    w.lit(",\"laatst\":");
    w.integer(s.ntp.laatst);
    w.lit(",\"pog\":");
    w.integer(s.ntp.pog);
    w.lit(",\"fout\":");
    w.integer(s.ntp.fout);
    w.lit("},\"tnr\":");
    w.integer(s.tnr);

    w.lit(",\"dtnr\":{\"ml\":");
    w.integer(s.dtnr.ml);
    w.lit(",\"mh\":");
    w.integer(s.dtnr.mh);
    w.lit(",\"zw\":");
    w.tf(s.dtnr.zw);
    w.lit(",\"lv\":");
    w.integer(s.dtnr.lv);
    w.lit(",\"ct\":");
    w.integer(s.dtnr.ct);
    w.lit(",\"sp\":");
    w.tf(s.dtnr.sp);
    w.lit(",\"kl\":");
    w.tf(s.dtnr.kl);
    w.lit(",\"p2\":");
    w.integer(s.dtnr.p2);
    w.lit(",\"p98\":");
    w.integer(s.dtnr.p98);
    w.lit(",\"bu\":");
    w.tf(s.dtnr.bu);

    w.lit("},\"dc\":{\"on\":");
    w.tf(s.dc.on);
    w.lit(",\"t\":");
    w.fixed(s.dc.t, 0);
    w.lit(",\"d\":");
    w.fixed(s.dc.d, 0);
    w.lit("}}");
}

// Replaces the final "}" by ,"osdt":[line1,line2]} when the array fits (step 9).
bool write_osd(MsgWriter& w, const StatusSnapshot& s)
{
    size_t len = w.size();
    w.truncate(len - 1);
    w.lit(",\"osdt\":[");
    w.json_string(s.osd.line[0]);
    w.ch(',');
    w.json_string(s.osd.line[1]);
    w.ch(']');
    size_t array_len = w.size() - (len - 1) - 8;
    if (!w.full() && len + array_len < 4342) {
        w.ch('}');
        return true;
    }
    w.truncate(len - 1);
    w.ch('}');
    return false;
}

// ---- The snapshot, group by group -------------------------------------------------

// The status block as read in one consistent attempt.
struct Block {
    uint32_t counter;
    uint32_t r[40];
    uint32_t operator()(uint32_t off) const { return r[(off - reg::ST_FIRST) / 4]; }
};

void fill_top(StatusSnapshot::Top& t, const Block& R, int64_t now, double msc, bool am)
{
    uint32_t r256 = R(reg::ST_LOCK), r272 = R(reg::ST_TIMING);
    bool sync = r256 & reg::ST_SYNC_BIT;
    t.seq = R.counter;
    t.f = src_sdr_mhz();
    t.frf = src_sdr_to_rf(t.f);
    t.lock = r256 & reg::ST_LOCK_BIT;
    t.sync = sync;
    t.hst = (r272 >> 29) & 7;
    t.win = (r272 >> 24) & 7;
    t.v = r272 & (1u << 28);
    t.vst = (r272 >> 18) & 3;
    t.vq = (r272 >> 16) & 3;
    t.msq = st.msq;
    t.msc = msc;
    t.msl = LOCK_CLASS[st.lock_class];
    t.veld = (r272 & (1u << 27)) ? 2u : 1u;
    t.fase = hi16(R(reg::ST_COLOUR_PHASE)) * 0.0625;
    t.zwart = hi16(R(reg::ST_VIDEO_LEVELS)) * 27000000.0 / 65536 / 1000;
    t.afc = am ? 0.0 : src_afc_khz();

    // Video S/N and line frequency, with their smoothed copies for the noise reduction.
    uint32_t r292 = R(reg::ST_VIDEO_SN);
    t.sn = NAN;
    if (sync && (R(reg::ST_SEARCH) & reg::ST_SEARCH_VLOCK) && lo16(r292) > 0) {
        double w = lo16(r292);
        double b = (r292 >> 16) * 0.0625;
        t.sn = b <= 0 ? 60 : 20 * std::log10(w * 7 / 3 / (b / 1.6));
        if (std::isfinite(st.snr_smooth) && now - st.snr_time <= SMOOTH_MAX_AGE_MS)
            st.snr_smooth += (t.sn - st.snr_smooth) / 4;
        else
            st.snr_smooth = t.sn;
        st.snr_time = now;
    }
    t.line_hz = 27000000.0 / (1728 + lo16(r272) / 256.0);
    if (sync) {
        if (std::isfinite(st.line_smooth) && now - st.line_time <= SMOOTH_MAX_AGE_MS)
            st.line_smooth += (t.line_hz - st.line_smooth) / 10;
        else
            st.line_smooth = t.line_hz;
        st.line_time = now;
    }

    t.clk = R(reg::ST_EVENTS) >> 16;
    t.spk = R(reg::ST_EVENTS) & 0xFFFF;
    // C/N: the analysis thread's or the AM estimate when known, else the FPGA's (FM).
    uint32_t r268 = R(reg::ST_CN);
    double cn = am ? src_am_snr() : src_spectrum_cn();
    if (std::isfinite(cn))
        t.cnr = cn < 0 ? -1 : cn;
    else if (am || !(r268 & reg::ST_CN_VALID))
        t.cnr = NAN;
    else if (r268 & reg::ST_CN_LOW)
        t.cnr = -1;
    else
        t.cnr = (r268 >> 24) & 0x3F;
    t.filt = FILTER_NAMES[((r256 >> 14) & 3) * 8 + ((r256 >> 27) & 7)];
    t.gain = src_gain_db();
    t.rssi = src_rssi();
    t.ana = int(ad_rf_bandwidth_mhz());
    t.heet = src_heat_state();
}

void fill_temperatures(StatusSnapshot::Temperatures& t)
{
    t.zynq = st.t_zynq;
    t.ad = st.t_ad;
}

void fill_nicam(StatusSnapshot::Nicam& n, const Block& R, int64_t now)
{
    uint32_t r324 = R(reg::ST_NICAM);
    n.lock = r324 & reg::ST_NICAM_LOCK;
    n.mode = int((r324 >> 6) & 7);
    n.mir = r324 & reg::ST_NICAM_MIRROR;
    n.naam = status_nicam_name(R(reg::ST_NICAM_NAME1), R(reg::ST_NICAM_NAME2));
    n.agc = int((r324 >> 25) & 0x1F);
    for (int i = 0; i < 5; i++)
        n.cb[i] = char('0' + ((r324 >> (9 - i)) & 1));
    nicam_rates(now, R(reg::ST_NICAM_THIRD), R(reg::ST_NICAM_FRAMES), R(reg::ST_NICAM_ERRORS), n.ber, n.err);
}

// Levels, the squelch decision and the sound source.
void fill_levels(StatusSnapshot& s, const Block& R)
{
    uint32_t r324 = R(reg::ST_NICAM), r336 = R(reg::ST_FM_CARRIERS);
    double snd_sn[2] = {status_fm_snr(R(reg::ST_NOISE_L) & 0xFFFF), status_fm_snr(R(reg::ST_NOISE_R) & 0xFFFF)};
    update_squelch(snd_sn);
    smooth_level(0, nicam_level_db(r324));
    smooth_level(1, fm_level_db(r336 >> 16, src_sound_carrier_mhz(1)));
    smooth_level(2, fm_level_db(r336 & 0xFFFF, src_sound_carrier_mhz(2)));
    s.lv.nc = st.lv[0];
    s.lv.l = st.sn_invalid[0] ? NAN : st.lv[1];
    s.lv.r = st.sn_invalid[1] ? NAN : st.lv[2];
    s.lv.snl = st.sn_invalid[0] ? NAN : snd_sn[0];
    s.lv.snr = st.sn_invalid[1] ? NAN : snd_sn[1];
    s.src = (r324 & 3) == 0 ? "NICAM" : "FM";
}

void fill_meters(StatusSnapshot::Meters& m, const Block& R)
{
    uint32_t r340 = R(reg::ST_METER_NICAM), r344 = R(reg::ST_METER_FM), r348 = R(reg::ST_METER_OUT);
    m.nl = meter_db(r340 >> 16);
    m.nr = meter_db(r340 & 0xFFFF);
    m.fl = meter_db(r344 >> 16);
    m.fr = meter_db(r344 & 0xFFFF);
    m.ol = meter_db(r348 >> 16);
    m.out_r = meter_db(r348 & 0xFFFF);
}

void fill_mute(StatusSnapshot::Mute& m, const Block& R)
{
    uint32_t r324 = R(reg::ST_NICAM);
    m.l = r324 & (1u << 2);
    m.r = r324 & (1u << 3);
}

void fill_preview(StatusSnapshot::Preview& p)
{
    PreviewFigures pf = src_preview_figures();
    uint32_t r32 = reg_read(reg::PICTURE), r40 = reg_read(reg::COLOUR_PLL_FREQ), r44 = reg_read(reg::COLOUR_PLL_PHASE);
    p.fps = pf.fps;
    p.enc = pf.enc_ms;
    p.kleur = r32 & reg::PICTURE_COLOUR;
    p.burst = r32 & reg::PICTURE_BURST;
    p.pll_hz = int32_t(r40) * 27000000.0 / 4294967296.0;
    p.pll_deg = hi16(r44) * 360.0 / 65536;
    p.pll_burst = (r44 & 0xFFFF) * 100.0 / 8468;
}

void fill_seek(StatusSnapshot::Seek& z)
{
    SearchState s = src_search_state();
    z.act = s.active;
    z.dir = s.dir;
    z.txt = s.text;
}

void fill_wss(StatusSnapshot::Wss& w)
{
    WssFigures f = src_wss_figures();
    w.ok = f.ok;
    w.g1 = f.g1;
    w.ar = f.aspect;
    w.fmt = f.format;
}

void fill_vban(StatusSnapshot::Vban& v)
{
    VbanFigures f = src_vban_figures();
    memcpy(v.st, f.state, sizeof v.st);
    v.st[6] = 0;
    v.pkts = f.packets;
    v.drop = f.dropped;
}

void fill_stream(StatusSnapshot::Stream& s)
{
    StreamFigures f = src_stream_figures();
    s.n = f.viewers;
    s.w = f.width;
    s.h = f.height;
    s.fps = f.fps;
    s.enc = f.enc_ms;
    s.kbps = f.kbps;
}

void fill_am(StatusSnapshot::Am& a, const Block& R)
{
    uint32_t r256 = R(reg::ST_LOCK), r308 = R(reg::ST_AM_PLL), r260 = R(reg::ST_VIDEO_LEVELS);
    bool levels = (r308 & reg::ST_AM_PLL_ON) && (r256 & reg::ST_LOCK_BIT) && (r256 & reg::ST_SYNC_BIT);
    a.on = r308 & reg::ST_AM_PLL_ON;
    a.lock = r308 & reg::ST_AM_PLL_LOCK;
    a.hz = int32_t(R(reg::ST_AM_PLL_FREQ)) * 54000000.0 / 4294967296.0;
    a.tip = r308 & reg::ST_AM_PLL_TIP;
    a.tp = levels ? am_level_pct(lo16(r260)) : NAN;
    a.zw = levels ? am_level_pct(hi16(r260)) : NAN;
    a.wit = levels ? am_level_pct(lo16(R(reg::ST_AM_WHITE))) : NAN;
    a.vbw = src_am_video_mhz();
}

void fill_cpu(StatusSnapshot::Cpu& c)
{
    c.known = std::isfinite(st.cpu_load[0]) && std::isfinite(st.cpu_load[1]) && std::isfinite(st.cpu_load[2]);
    c.core0 = st.cpu_load[0];
    c.core1 = st.cpu_load[1];
    c.process = st.cpu_load[2];
}

void fill_clock(StatusSnapshot::Clock& c)
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    c.known = wall.tv_sec > 1700000000;
    c.seconds = int64_t(wall.tv_sec);
}

void fill_ntp(StatusSnapshot::Ntp& n)
{
    NtpFigures f = src_ntp_figures();
    n.bron = f.source;
    n.laatst = f.last;
    n.pog = f.attempts;
    n.fout = f.errors;
}

void fill_noise_reduction(StatusSnapshot& s)
{
    NoiseReductionFigures f = src_noise_reduction_figures();
    s.tnr = f.state;
    s.dtnr = {f.ml, f.mh, f.zw, f.level, f.contrast, f.sp, f.kl, f.p2, f.p98, f.bu};
}

void fill_declick(StatusSnapshot::Declick& d)
{
    d.on = src_declick_on();
    d.t = src_declick_first();
    d.d = src_declick_second();
}

void fill_osd(StatusSnapshot::Osd& o)
{
    o.line[0] = osd_expanded(0);
    o.line[1] = osd_expanded(1);
}

// ---- The REST status object -------------------------------------------------------

// A number as the message shows it: its text read back, as a JSON parser would.
double shown_fixed(double v, int prec)
{
    char t[400];
    size_t n = MsgWriter::format_fixed(t, sizeof t, v, prec);
    double out = 0;
    std::from_chars(t, t + n, out);
    return out;
}

double shown_g3(double v)
{
    char t[64];
    auto r = std::to_chars(t, t + sizeof t, v, std::chars_format::general, 3);
    double out = 0;
    std::from_chars(t, r.ptr, out);
    return out;
}

void add_fixed(cJSON* o, const char* name, double v, int prec)
{
    cJSON_AddNumberToObject(o, name, shown_fixed(v, prec));
}

void add_fixed_or_null(cJSON* o, const char* name, double v, int prec)
{
    if (std::isfinite(v))
        add_fixed(o, name, v, prec);
    else
        cJSON_AddNullToObject(o, name);
}

void add_bool(cJSON* o, const char* name, bool v) { cJSON_AddBoolToObject(o, name, v); }
void add_int(cJSON* o, const char* name, double v) { cJSON_AddNumberToObject(o, name, v); }
void add_text(cJSON* o, const char* name, const std::string& v) { cJSON_AddStringToObject(o, name, v.c_str()); }

// Long names of the REST status object (source member of the message in the comments).
JsonPtr rest_object(const StatusSnapshot& s, bool with_osd)
{
    const auto& t = s.top;
    JsonPtr out(cJSON_CreateObject());
    cJSON* o = out.get();
    add_int(o, "seq", t.seq);
    add_fixed(o, "sdrFrequencyMhz", t.f, 6);   // f
    add_fixed(o, "rfFrequencyMhz", t.frf, 6);  // frf
    add_bool(o, "lock", t.lock);
    add_bool(o, "sync", t.sync);
    add_fixed(o, "afcKhz", t.afc, 1);          // afc
    add_fixed(o, "blackKhz", t.zwart, 1);      // zwart
    add_fixed_or_null(o, "cnrDb", t.cnr, 0);   // cnr
    add_fixed_or_null(o, "rssiDbuv", t.rssi, 2); // rssi
    add_fixed_or_null(o, "gainDb", t.gain, 0); // gain
    add_text(o, "filterMhz", t.filt);          // filt
    add_fixed(o, "lineHz", t.line_hz, 3);      // lijnHz
    add_fixed(o, "signalQuality", t.msq, 0);   // msq
    add_text(o, "lockClass", t.msl);           // msl
    add_text(o, "audioSource", s.src);         // src
    if (s.cpu.known) {                         // cpu
        cJSON* a = cJSON_AddArrayToObject(o, "cpuPercent");
        for (double v : {s.cpu.core0, s.cpu.core1, s.cpu.process})
            cJSON_AddItemToArray(a, cJSON_CreateNumber(shown_fixed(v, 0)));
    } else {
        cJSON_AddNullToObject(o, "cpuPercent");
    }
    add_int(o, "overheat", t.heet);            // heet
    if (with_osd) {                            // osdt
        cJSON* a = cJSON_AddArrayToObject(o, "osdText");
        cJSON_AddItemToArray(a, cJSON_CreateString(s.osd.line[0].c_str()));
        cJSON_AddItemToArray(a, cJSON_CreateString(s.osd.line[1].c_str()));
    }

    cJSON* nc = cJSON_AddObjectToObject(o, "nicam");
    add_bool(nc, "lock", s.nc.lock);
    add_int(nc, "mode", s.nc.mode);
    add_text(nc, "name", s.nc.naam);           // naam
    cJSON_AddNumberToObject(nc, "berRate", shown_g3(s.nc.ber)); // ber
    add_fixed(nc, "errors", s.nc.err, 0);      // err

    cJSON* lv = cJSON_AddObjectToObject(o, "levels");
    add_fixed(lv, "nicamDb", s.lv.nc, 1);      // lv.nc
    add_fixed_or_null(lv, "fmLeftDb", s.lv.l, 1);      // lv.l
    add_fixed_or_null(lv, "fmRightDb", s.lv.r, 1);     // lv.r
    add_fixed_or_null(lv, "fmLeftSnrDb", s.lv.snl, 0); // lv.snl
    add_fixed_or_null(lv, "fmRightSnrDb", s.lv.snr, 0); // lv.snr
    add_fixed(lv, "outLeftDb", s.vu.ol, 1);    // vu.ol
    add_fixed(lv, "outRightDb", s.vu.out_r, 1); // vu.or

    cJSON* mute = cJSON_AddObjectToObject(o, "muted");
    add_bool(mute, "left", s.mute.l);
    add_bool(mute, "right", s.mute.r);

    cJSON* prev = cJSON_AddObjectToObject(o, "preview");
    add_fixed(prev, "fps", s.prev.fps, 1);
    add_fixed(prev, "encodeMs", s.prev.enc, 1);          // enc
    add_bool(prev, "color", s.prev.kleur);               // kleur
    add_bool(prev, "burst", s.prev.burst);
    add_fixed(prev, "pllHz", s.prev.pll_hz, 0);          // pll_hz
    add_fixed(prev, "pllDegrees", s.prev.pll_deg, 0);    // pll_deg
    add_fixed(prev, "pllBurstPercent", s.prev.pll_burst, 0); // pll_burst

    cJSON* seek = cJSON_AddObjectToObject(o, "seek");
    add_bool(seek, "active", s.zoek.act);       // act
    add_int(seek, "direction", s.zoek.dir);     // dir
    add_text(seek, "text", s.zoek.txt);         // txt

    cJSON* wss = cJSON_AddObjectToObject(o, "wss");
    add_bool(wss, "present", s.wss.ok);         // ok
    add_text(wss, "group1", s.wss.g1);          // g1
    add_text(wss, "aspect", s.wss.ar);          // ar
    add_text(wss, "format", s.wss.fmt);         // fmt

    cJSON* vban = cJSON_AddObjectToObject(o, "vban");
    add_text(vban, "state", s.vban.st);         // st
    add_int(vban, "packets", s.vban.pkts);      // pkts
    add_int(vban, "lostSamples", s.vban.drop);  // drop

    cJSON* stream = cJSON_AddObjectToObject(o, "stream");
    add_int(stream, "viewers", s.stream.n);     // n
    add_int(stream, "width", s.stream.w);       // w
    add_int(stream, "height", s.stream.h);      // h
    add_fixed(stream, "fps", s.stream.fps, 1);
    add_fixed(stream, "encodeMs", s.stream.enc, 1);     // enc
    add_fixed(stream, "kbitPerSecond", s.stream.kbps, 0); // kbps

    cJSON* am = cJSON_AddObjectToObject(o, "am");
    add_bool(am, "on", s.am.on);
    add_bool(am, "lock", s.am.lock);
    add_fixed(am, "carrierHz", s.am.hz, 0);     // hz
    add_int(am, "videoBandwidthMhz", s.am.vbw); // vbw

    LnbFigures l = src_active_lnb();
    if (l.present) {
        cJSON* lnb = cJSON_AddObjectToObject(o, "lnb");
        add_int(lnb, "id", l.id);
        add_text(lnb, "name", l.name);
        cJSON_AddNumberToObject(lnb, "loMhz", l.lo_mhz);
        add_bool(lnb, "above", l.above);
    } else {
        cJSON_AddNullToObject(o, "lnb");
    }

    cJSON* temp = cJSON_AddObjectToObject(o, "temperature");
    add_fixed_or_null(temp, "zynqC", s.temp.zynq, 1); // t_zynq
    add_fixed_or_null(temp, "ad936xC", s.temp.ad, 1); // t_ad
    return out;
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


void status_read_system(int64_t now) { read_system(now); }

JsonPtr status_rest_object()
{
    // The text of a snapshot with a non-finite number in it is not JSON: no object then.
    if (!st.have_last || !st.shown_json)
        return nullptr;
    return rest_object(st.shown, st.shown_osd);
}

bool status_step(int64_t now)
{
    if (!bank_present())
        return false;
    uint32_t counter = reg_read(reg::STATUS_COUNT);
    if (st.have_counter && counter == st.counter && now - st.last_build < 1000)
        return false;

    // The FPGA refreshes the block between two counter values; re-read on a change.
    Block R;
    for (int attempt = 0; attempt < 3; attempt++) {
        for (int i = 0; i < 40; i++)
            R.r[i] = reg_read(reg::ST_FIRST + 4 * uint32_t(i));
        uint32_t again = reg_read(reg::STATUS_COUNT);
        bool same = again == counter;
        counter = again;
        if (same)
            break;
    }
    R.counter = counter;
    st.counter = counter;
    st.have_counter = true;

    uint32_t r272 = R(reg::ST_TIMING);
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
        return false;
    st.last_build = now;
    st.built_once = true;

    if (!st.slow_done || now - st.slow_time >= 1000) {
        st.slow_done = true;
        st.slow_time = now;
        read_system(now);
    }

    StatusSnapshot& s = st.snap;
    bool am = cfg_str(KEY_MOD) == "am";
    fill_top(s.top, R, now, msc, am);
    fill_temperatures(s.temp);
    fill_levels(s, R);
    fill_nicam(s.nc, R, now);
    fill_meters(s.vu, R);
    fill_mute(s.mute, R);
    fill_preview(s.prev);
    fill_seek(s.zoek);
    fill_wss(s.wss);
    fill_vban(s.vban);
    fill_stream(s.stream);
    fill_am(s.am, R);
    fill_cpu(s.cpu);
    s.net = st.net_list;
    fill_clock(s.tijd);
    fill_ntp(s.ntp);
    fill_noise_reduction(s);
    fill_declick(s.dc);
    fill_osd(s.osd);

    static char buf[MSG_MAX];
    MsgWriter w(buf, MSG_MAX - 1); // at most 4351 characters
    write_message(w, s);
    if (w.full())
        return false;
    bool osd = write_osd(w, s);
    st.last.assign(buf, w.size());
    st.have_last = true;
    st.shown = s;
    st.shown_json = w.json();
    st.shown_osd = osd;
    src_broadcast_status(st.last);
    return true;
}
