// The status message "m": the receiver's telemetry, read from the FPGA's status block
// whenever it is refreshed, with derived and smoothed values, sent to every web page.
#include "web/status.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <variant>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "rx/rx_keys.h"
#include "system/host.h"
#include "web/osd_text.h"
#include "web/status_sources.h"

namespace {

// Turns the FPGA's status block and the host's readings into one status message. status_step
// drives it: it reads a consistent Block, advances the smoothed quality, lets the fill functions
// write a StatusSnapshot and has write_message turn that into JSON by walking FIELDS. The same
// table gives the REST object from the last snapshot sent, so both show the same figures. What
// must survive between steps is in the one State st, which has no lock here, so calls must not
// overlap. Several fills also advance averages and therefore run once per message.
constexpr size_t MSG_MAX = 4352;
constexpr int HISTORY = 160;
constexpr int64_t HISTORY_STEP_MS = 20; // 160 entries then reach 3.2 s back at any rate
// A smoothed S/N or line frequency older than this is ignored by its reader, and the next good
// reading starts afresh instead of being averaged with it.
constexpr int64_t SMOOTH_MAX_AGE_MS = 3000;

// Indexed by 8 times a two-bit field plus a three-bit field, so all 32 places must exist. The
// texts are quoted but not escaped in the message and may hold no quote or backslash.
const char* const FILTER_NAMES[32] = {"uit", "27", "26", "25", "24", "23", "22", "21", "20", "19", "18",
                                      "17",  "16", "15", "14", "13", "12", "11", "10", "9",  "8",  "7",
                                      "6",   "5",  "4",  "3",  "2",  "1",  "33", "AM", "uit", "uit"};
const char* const LOCK_CLASS[5] = {"LOST", "MARGINAL", "FAIR", "GOOD", "PERFECT"};
// LOCK_T[i] is the quality in percent around which class i begins. update_lock_class rises 5 above
// it and falls 5 below it: class 2 is entered at 45 and left under 35.
constexpr double LOCK_T[5] = {0, 15, 40, 65, 85};

struct SnPoint {
    double x, db;
};
// Noise reading against S/N. x must rise strictly, because status_fm_snr searches upwards and
// divides by the distance between neighbours.
constexpr SnPoint SN_TABLE[] = {{150, 51},   {224, 48},   {311, 45},  {405, 43},   {553, 31},   {651, 27},
                                {785, 22},   {968, 18},   {1190, 15}, {1415, 11.5}, {1633, 9},  {1730, 5.7},
                                {2016, 3},   {2140, 0.3}, {2320, -5.7}, {2450, -25}};

// The NICAM counters as they stood at one moment; nicam_rates subtracts such a sample from the
// present ones.
struct NicamSample {
    int64_t time;
    uint32_t third, frames, errors;
};

// Running totals, not loads: a load needs two of them. valid is false until a first reading exists
// to subtract from.
struct CpuTicks {
    unsigned long long busy = 0, all = 0;
    bool valid = false;
};

// The byte counters at the last reading. The name is kept with them because a difference between
// two interfaces is no rate.
struct IfaceRate {
    std::string name;
    unsigned long long rx = 0, tx = 0;
    int64_t time = 0;
};

// What is remembered from one status_step to the next. NAN stands for a value not known yet, and
// flags such as stepped and lv_started tell a first reading from a true zero. rates and iface_addr
// have usb at 0 and eth at 1; lv holds NICAM, FM left and FM right; cpu_load holds cores 0 and 1,
// then the process.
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
    // Both pairs, left then right, are remembered because each decision has a band in which the
    // former state holds.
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
    // Must be valid JSON from the start, since the message takes it in without quotes.
    std::string net_list = "[]";
    std::string iface_addr[2];
    std::string last;
    bool have_last = false;
    // Reused and not cleared between builds, so a member that no fill writes keeps its earlier
    // value.
    StatusSnapshot snap;    // being filled
    StatusSnapshot shown;   // the snapshot of the last status message
    bool shown_json = true; // its text is JSON (every unguarded number finite)
    bool shown_osd = false; // its text has "osdt"
};
State st;

// The cast to int16_t keeps the sign: 0xFFF60005 gives -10 from hi16 and 5 from lo16.
int16_t hi16(uint32_t v) { return int16_t(uint16_t(v >> 16)); }
int16_t lo16(uint32_t v) { return int16_t(uint16_t(v & 0xFFFF)); }
const char* tf(bool b) { return b ? "true" : "false"; }

// Takes the first entry for this core with at least the seven counts used below. Without one, or
// without host counters, it returns false and leaves out untouched.
bool read_cpu(int cpu, CpuTicks& out)
{
    for (const HostCpuTicks& t : host_cpu_ticks().value_or(std::vector<HostCpuTicks>{})) {
        if (t.cpu != cpu || t.count < 7)
            continue;
        const unsigned long long* v = t.ticks; // user nice system idle iowait irq softirq
        // Idle and iowait go only into the total, so waiting for a disk does not count as load.
        out.busy = v[0] + v[1] + v[2] + v[5] + v[6];
        out.all = out.busy + v[3] + v[4];
        out.valid = true;
        return true;
    }
    return false;
}

// ticks is written only on success, so the caller must check the result before using it.
bool read_proc_ticks(unsigned long long& ticks)
{
    std::optional<unsigned long long> t = host_process_ticks();
    if (t)
        ticks = *t;
    return t.has_value();
}

// Each load comes from the difference between two readings, so the first call only stores
// baselines and the loads stay NAN. A core that cannot be read keeps its previous load.
void update_cpu(int64_t now)
{
    for (int c = 0; c < 2; c++) {
        CpuTicks cur;
        if (!read_cpu(c, cur))
            continue;
        // Asking for a larger total rules out a division by zero and a wrapped difference. 30 busy
        // ticks out of 120 give 25 percent.
        if (st.cpu_prev[c].valid && cur.all > st.cpu_prev[c].all)
            st.cpu_load[c] = 100.0 * double(cur.busy - st.cpu_prev[c].busy) / double(cur.all - st.cpu_prev[c].all);
        st.cpu_prev[c] = cur;
    }
    unsigned long long ticks;
    if (read_proc_ticks(ticks)) {
        // The tick rate turns process ticks into seconds, set against elapsed time. At 100 ticks
        // per second, 50 ticks in 1000 ms are 50 percent; threads on both cores together can
        // exceed 100.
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

// Rebuilds the network list in three passes: the byte counters choose one interface per kind, the
// address list adds its state and IP, and the last pass works out rates and client counts and
// writes the JSON.
void update_net(int64_t now)
{
    const char* kinds[2] = {"usb", "eth"};
    IfaceInfo info[2];
    std::optional<std::vector<HostIfaceBytes>> counters = host_iface_bytes();
    if (!counters)
        return; // the previous list and addresses stay
    // The first interface whose name starts with the kind wins; a second one of that kind is left
    // out.
    for (const HostIfaceBytes& c : *counters)
        for (int k = 0; k < 2; k++)
            if (!info[k].listed && strncmp(c.name.c_str(), kinds[k], 3) == 0) {
                info[k].listed = true;
                info[k].name = c.name;
                info[k].rx = c.rx;
                info[k].tx = c.tx;
            }
    std::optional<std::vector<HostInterface>> ifs = host_interfaces();
    // Without an address list an empty ip means unknown, not removed, so the stored addresses must
    // then stay as they are.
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
        // Both remain 0 on the first reading of an interface, when there is no earlier counter
        // under its name.
        double rx = 0, tx = 0;
        IfaceRate& r = st.rates[k];
        // Counters that went back (the interface was recreated) give no rate.
        if (r.name == info[k].name && now > r.time && info[k].rx >= r.rx && info[k].tx >= r.tx) {
            double secs = double(now - r.time) / 1000.0;
            // Bytes times 8, per second, over 1000: 250000 bytes in 2 s give 1000 kbit/s.
            rx = double(info[k].rx - r.rx) * 8 / secs / 1000;
            tx = double(info[k].tx - r.tx) * 8 / secs / 1000;
        }
        // Stored even when no rate came out, so that the next reading has a fresh baseline.
        r = IfaceRate{info[k].name, info[k].rx, info[k].tx, now};
        ClientCounts cc = src_clients_on(k);
        char obj[256];
        // out begins with the opening bracket, so a size above 1 means an object is already there
        // and a comma is due.
        snprintf(obj, sizeof obj,
                 "%s{\"k\":\"%s\",\"n\":\"%s\",\"up\":%s,\"ip\":\"%s\",\"rx\":%.0f,\"tx\":%.0f,\"pv\":%d,\"pa\":%d,"
                 "\"rv\":%d,\"ra\":%d,\"vb\":%d}",
                 out.size() > 1 ? "," : "", kinds[k], info[k].name.c_str(), tf(info[k].up), info[k].ip.c_str(), rx,
                 tx, cc.pages, cc.audio, cc.rtsp_video, cc.rtsp_audio, cc.vban);
        out += obj;
    }
    out += "]";
    // A longer list is not taken over and the previous one stays, which limits the room it takes
    // in the fixed message buffer.
    if (out.size() <= 512)
        st.net_list = out;
}

// Only stores the readings in st. fill_host copies them into every snapshot, so messages less than
// a second apart can repeat them.
void read_system(int64_t now)
{
    st.t_zynq = zynq_temperature();
    st.t_ad = ad936x_temperature();
    update_cpu(now);
    update_net(now);
}

// The level is a mantissa m times 2 to the power e, set against the carrier frequency. The lower
// bound in fmax keeps the logarithm finite: a zero mantissa gives -120 + 2.3 = -117.7 dB.
double nicam_level_db(uint32_t r324)
{
    double m = (r324 >> 17) & 0xFF;
    double e = (r324 >> 25) & 0x1F;
    double f = cfg_bool(KEY_NC585) ? 5850000.0 : 6552000.0;
    return 20 * std::log10(std::fmax(m * 600 * std::pow(2.0, e) / 3145728 * 412 / f, 0.000001)) + 2.3;
}

// Has the same lower bound as nicam_level_db, so v = 0 gives -121.9 dB. The carrier must be above
// zero for a finite result.
double fm_level_db(unsigned v, double carrier_mhz)
{
    return 20 * std::log10(std::fmax(v / 1.55625 * 412 / (carrier_mhz * 1000000), 0.000001)) - 1.9;
}

// Zero has no logarithm and gets -99, clearly below the smallest real reading: v = 1 gives about
// -70 dB. 32768 gives 20.3 and each halving takes off about 6 dB.
double meter_db(unsigned v) { return v == 0 ? -99.0 : 20.3 + 20 * std::log10(v / 32768.0); }

// The percentage falls as s rises: 0 gives 55 percent and -5000 gives 96.2.
double am_level_pct(int16_t s) { return (0.55 - s * 412.0 / 5000000.0) * 100; }

// Takes the first value as it is, then moves 5 percent of the difference per call: from -40
// towards -20 the next value is -39. It is called once per built message, so the message rate sets
// its speed.
void smooth_level(int i, double v)
{
    if (!st.lv_started[i]) {
        st.lv[i] = v;
        st.lv_started[i] = true;
    } else {
        st.lv[i] += (v - st.lv[i]) * 0.05;
    }
}

// Measures over roughly the last two seconds by comparing the present counters with an older
// sample from the ring. Both results stay 0 until a sample of that age exists.
void nicam_rates(int64_t now, uint32_t third, uint32_t frames, uint32_t errors, double& ber, double& err)
{
    ber = 0;
    err = 0;
    const NicamSample* ref = nullptr;
    // Walks from the newest sample to the oldest, so the first that is at least 2000 ms old is the
    // nearest to that age. Adding HISTORY keeps the index from going negative when hist_next is 0.
    for (int i = 0; i < st.hist_count; i++) {
        const NicamSample& s = st.history[(st.hist_next - 1 - i + HISTORY) % HISTORY];
        if (now - s.time >= 2000) {
            ref = &s;
            break;
        }
    }
    if (ref) {
        // Unsigned subtraction stays right when a counter wraps once between the two samples.
        uint32_t de = errors - ref->errors;
        uint32_t df = frames - ref->frames;
        // With 224 errors in 2000 frames over 2 s, ber is 224 / (2000 * 448) = 0.00025 and err is
        // 112 per second.
        if (df != 0)
            ber = double(de) / (double(df) * 448);
        if (now > ref->time)
            err = double(de) / (double(now - ref->time) / 1000.0);
    }
    // Samples closer together than the step are not stored; otherwise fast calls would overwrite
    // the ring before any entry became two seconds old.
    bool due = st.hist_count == 0 ||
               now - st.history[(st.hist_next - 1 + HISTORY) % HISTORY].time >= HISTORY_STEP_MS;
    if (due) {
        st.history[st.hist_next] = {now, third, frames, errors};
        st.hist_next = (st.hist_next + 1) % HISTORY;
        if (st.hist_count < HISTORY)
            st.hist_count++;
    }
}

// Turns the smoothed quality into a class with two brakes against flicker: a margin of 5 points on
// either side of each threshold, and at least a second between changes.
void update_lock_class(int64_t now)
{
    if (now - st.lock_change < 1000)
        return;
    int c = st.lock_class;
    // Several classes can be passed in one call: from class 0 a quality of 72 clears 20, 45 and 70
    // and ends in class 3.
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

// Decides per channel whether the squelch is closed and whether the S/N is too poor to show, then
// passes the squelch states on. A threshold that is not finite counts as 0.
void update_squelch(const double sn[2])
{
    double thr = cfg_num(KEY_SQL_SN);
    if (!std::isfinite(thr))
        thr = 0;
    bool closed[2];
    for (int i = 0; i < 2; i++) {
        // Invalid below -3 and valid again from 0; between them the former state holds, so the
        // figures do not blink.
        if (sn[i] < -3)
            st.sn_invalid[i] = true;
        else if (sn[i] >= 0)
            st.sn_invalid[i] = false;
        closed[i] = st.sq_closed[i];
        // Closes as soon as the S/N is under the threshold but opens only 3 dB above it. With a
        // threshold of 10, a channel closed at 9.9 stays closed until 13.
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
    // The buffer belongs to the caller and must outlive the writer. No closing zero is written:
    // the text is the buffer's first size() characters.
    MsgWriter(char* buf, size_t cap) : b_(buf), p_(buf), end_(buf + cap) {}
    size_t size() const { return size_t(p_ - b_); }
    bool full() const { return full_; }
    // false once a number was written that JSON has no text for (NaN, infinity).
    bool json() const { return json_; }
    // Also lifts the full mark, so text that overflowed after position n can be taken back. The
    // json mark is not restored.
    void truncate(size_t n)
    {
        p_ = b_ + n;
        full_ = false;
    }

    void raw(const char* s, size_t n)
    {
        // A piece that does not fit is dropped whole. Moving p_ to the end makes later pieces fail
        // too, so a short one cannot slip in after a gap.
        if (size_t(end_ - p_) < n) {
            full_ = true;
            p_ = end_;
            return;
        }
        memcpy(p_, s, n);
        p_ += n;
    }
    // N includes the literal's closing zero, which must not reach the message.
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
        // The longest int64_t takes 20 characters with its sign.
        char t[24];
        auto r = std::to_chars(t, t + sizeof t, v);
        raw(t, size_t(r.ptr - t));
    }
    // "%.<prec>f"
    void fixed(double v, int prec)
    {
        // The largest double has 309 digits before the point; with a sign, the point and the six
        // decimals that FIELDS uses at most, 317 characters are needed.
        char t[400];
        raw(t, format_fixed(t, sizeof t, v, prec));
        // The text is written all the same; the mark makes status_rest_object give no object for
        // this message.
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
    void json_string(const char* s)
    {
        ch('"');
        for (const char* c = s; *c; c++) {
            unsigned char u = static_cast<unsigned char>(*c);
            // Bytes above 127 pass unchanged, so UTF-8 text keeps its form.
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
                // The remaining control characters become a six-character escape, of which the
                // backslash is already written: 0x1F ends in u001f.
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
        // to_chars adds no closing zero, so the returned length is the only end of the text. It
        // also ignores the locale, so the decimal sign is a point, as JSON needs.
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

// ---- The field table --------------------------------------------------------------

using S = StatusSnapshot;

// How a figure is written: JSON's own text for a flag or a whole number (null for an
// absent one), printf's "%.<prec>f" (null for a non-finite number when "or null") or
// "%.3g", a text quoted as it is (already JSON-safe), quoted and escaped, or inserted as
// JSON. The REST object takes the number the message text shows.
enum class Format { Plain, Fixed, FixedOrNull, G3, Quoted, Escaped, Json };
// prec is the number of decimals for Fixed and FixedOrNull; the other kinds do not look at it.
struct Fmt {
    Format kind;
    int prec = 0;
};
constexpr Fmt PLAIN{Format::Plain}, G3{Format::G3}, QUOTED{Format::Quoted}, ESCAPED{Format::Escaped},
    JSON_TEXT{Format::Json};
constexpr Fmt fixed(int prec) { return {Format::Fixed, prec}; }
constexpr Fmt fixed_or_null(int prec) { return {Format::FixedOrNull, prec}; }

using Source = std::variant<bool S::*, int S::*, unsigned S::*, int64_t S::*, double S::*, const char* S::*,
                            std::string S::*, std::optional<int64_t> S::*, std::optional<std::array<double, 3>> S::*>;

// One figure: its key in the message ("object.key" inside one of its objects), its name in
// the REST object ("object.name"; "" when REST leaves it out) and the snapshot member.
// rest_at places it among its REST object's members, as the API has always ordered the
// top level; 0 keeps the table's order, after the placed ones.
struct Field {
    // The texts passed in must live as long as the Field, which keeps views into them and no
    // copies. String literals meet that.
    constexpr Field(const char* wire, const char* rest, const char* unit_, Fmt fmt_, Source source_, int rest_at_ = 0)
        : unit(unit_), fmt(fmt_), source(source_), rest_at(rest_at_)
    {
        split(wire, wire_object, wire_key);
        split(rest, rest_object, rest_name);
    }
    // An object part ends at a dot inside its literal, not at a zero, so it must be used with its
    // length.
    std::string_view wire_object, wire_key;
    std::string_view rest_object, rest_name; // rest_name ends its text: usable as a C string
    const char* unit;                        // of the value as written; "" for a count, flag or text
    Fmt fmt;
    Source source;
    int rest_at;

private:
    static constexpr void split(std::string_view path, std::string_view& object, std::string_view& name)
    {
        // Cuts at the first dot: "nc.lock" gives nc and lock, while "seq" gives an empty object,
        // the top level, and seq.
        size_t dot = path.find('.');
        object = dot == std::string_view::npos ? std::string_view{} : path.substr(0, dot);
        name = dot == std::string_view::npos ? path : path.substr(dot + 1);
    }
};

// The message's figures in the message's fixed order (tests/web/status_golden pins its
// text). A new figure: a snapshot member, a row here and the line that fills it.
constexpr Field FIELDS[] = {
    // wire key     REST name                   unit     format             source                  REST place
    {"seq",         "seq",                      "",      PLAIN,             &S::block_count,            1},
    {"f",           "sdrFrequencyMhz",          "MHz",   fixed(6),          &S::sdr_mhz,                2},
    {"frf",         "rfFrequencyMhz",           "MHz",   fixed(6),          &S::rf_mhz,                 3},
    {"lock",        "lock",                     "",      PLAIN,             &S::locked,                 4},
    {"sync",        "sync",                     "",      PLAIN,             &S::synced,                 5},
    {"hst",         "",                         "",      PLAIN,             &S::horizontal_state},
    {"win",         "",                         "",      PLAIN,             &S::timing_window},
    {"v",           "",                         "",      PLAIN,             &S::video_present},
    {"vst",         "",                         "",      PLAIN,             &S::vertical_state},
    {"vq",          "",                         "",      PLAIN,             &S::vertical_quality},
    {"msq",         "signalQuality",            "%",     fixed(0),          &S::quality_smoothed_pct,   13},
    {"msc",         "",                         "%",     fixed(0),          &S::quality_pct},
    {"msl",         "lockClass",                "",      QUOTED,            &S::lock_class,             14},
    {"veld",        "",                         "",      PLAIN,             &S::field_number},
    {"lijnHz",      "lineHz",                   "Hz",    fixed(3),          &S::line_hz,                12},
    {"fase",        "",                         "",      fixed(2),          &S::colour_phase},
    {"zwart",       "blackKhz",                 "kHz",   fixed(1),          &S::black_khz,              7},
    {"afc",         "afcKhz",                   "kHz",   fixed(1),          &S::afc_khz,                6},
    {"sn",          "",                         "dB",    fixed_or_null(1),  &S::video_snr_db},
    {"clk",         "",                         "",      PLAIN,             &S::clk_count},
    {"spk",         "",                         "",      PLAIN,             &S::spk_count},
    {"cnr",         "cnrDb",                    "dB",    fixed_or_null(0),  &S::cnr_db,                 8},
    {"filt",        "filterMhz",                "MHz",   QUOTED,            &S::filter_name,            11},
    {"gain",        "gainDb",                   "dB",    fixed_or_null(0),  &S::gain_db,                10},
    {"rssi",        "rssiDbuv",                 "dBuV",  fixed_or_null(2),  &S::rssi_dbuv,              9},
    {"ana",         "",                         "MHz",   PLAIN,             &S::analog_bandwidth_mhz},
    {"t_zynq",      "temperature.zynqC",        "degC",  fixed_or_null(1),  &S::zynq_c},
    {"t_ad",        "temperature.ad936xC",      "degC",  fixed_or_null(1),  &S::ad936x_c},
    {"heet",        "overheat",                 "",      PLAIN,             &S::heat_state,             17},
    {"nc.lock",     "nicam.lock",               "",      PLAIN,             &S::nicam_locked},
    {"nc.mode",     "nicam.mode",               "",      PLAIN,             &S::nicam_mode},
    {"nc.mir",      "",                         "",      PLAIN,             &S::nicam_mirrored},
    {"nc.naam",     "nicam.name",               "",      QUOTED,            &S::nicam_name},
    {"nc.agc",      "",                         "",      PLAIN,             &S::nicam_agc},
    {"nc.cb",       "",                         "",      QUOTED,            &S::nicam_control_bits},
    {"nc.ber",      "nicam.berRate",            "",      G3,                &S::nicam_ber},
    {"nc.err",      "nicam.errors",             "1/s",   fixed(0),          &S::nicam_errors_per_s},
    {"lv.nc",       "levels.nicamDb",           "dB",    fixed(1),          &S::nicam_level_db},
    {"lv.l",        "levels.fmLeftDb",          "dB",    fixed_or_null(1),  &S::fm_left_level_db},
    {"lv.r",        "levels.fmRightDb",         "dB",    fixed_or_null(1),  &S::fm_right_level_db},
    {"lv.snl",      "levels.fmLeftSnrDb",       "dB",    fixed_or_null(0),  &S::fm_left_snr_db},
    {"lv.snr",      "levels.fmRightSnrDb",      "dB",    fixed_or_null(0),  &S::fm_right_snr_db},
    {"src",         "audioSource",              "",      QUOTED,            &S::audio_source,           15},
    {"vu.nl",       "",                         "dB",    fixed(1),          &S::meter_nicam_left_db},
    {"vu.nr",       "",                         "dB",    fixed(1),          &S::meter_nicam_right_db},
    {"vu.fl",       "",                         "dB",    fixed(1),          &S::meter_fm_left_db},
    {"vu.fr",       "",                         "dB",    fixed(1),          &S::meter_fm_right_db},
    {"vu.ol",       "levels.outLeftDb",         "dB",    fixed(1),          &S::meter_out_left_db},
    {"vu.or",       "levels.outRightDb",        "dB",    fixed(1),          &S::meter_out_right_db},
    {"mute.l",      "muted.left",               "",      PLAIN,             &S::muted_left},
    {"mute.r",      "muted.right",              "",      PLAIN,             &S::muted_right},
    {"prev.fps",    "preview.fps",              "1/s",   fixed(1),          &S::preview_fps},
    {"prev.enc",    "preview.encodeMs",         "ms",    fixed(1),          &S::preview_encode_ms},
    {"prev.kleur",  "preview.color",            "",      PLAIN,             &S::preview_colour},
    {"prev.burst",  "preview.burst",            "",      PLAIN,             &S::preview_burst},
    {"prev.pll_hz", "preview.pllHz",            "Hz",    fixed(0),          &S::colour_pll_hz},
    {"prev.pll_deg", "preview.pllDegrees",      "deg",   fixed(0),          &S::colour_pll_deg},
    {"prev.pll_burst", "preview.pllBurstPercent", "%",   fixed(0),          &S::colour_pll_burst_pct},
    {"zoek.act",    "seek.active",              "",      PLAIN,             &S::search_active},
    {"zoek.dir",    "seek.direction",           "",      PLAIN,             &S::search_direction},
    {"zoek.txt",    "seek.text",                "",      ESCAPED,           &S::search_text},
    {"wss.ok",      "wss.present",              "",      PLAIN,             &S::wss_present},
    {"wss.g1",      "wss.group1",               "",      QUOTED,            &S::wss_group1},
    {"wss.ar",      "wss.aspect",               "",      QUOTED,            &S::wss_aspect},
    {"wss.fmt",     "wss.format",               "",      QUOTED,            &S::wss_format},
    {"vban.st",     "vban.state",               "",      QUOTED,            &S::vban_state},
    {"vban.pkts",   "vban.packets",             "",      PLAIN,             &S::vban_packets},
    {"vban.drop",   "vban.lostSamples",         "",      PLAIN,             &S::vban_dropped},
    {"stream.n",    "stream.viewers",           "",      PLAIN,             &S::stream_viewers},
    {"stream.w",    "stream.width",             "px",    PLAIN,             &S::stream_width_px},
    {"stream.h",    "stream.height",            "px",    PLAIN,             &S::stream_height_px},
    {"stream.fps",  "stream.fps",               "1/s",   fixed(1),          &S::stream_fps},
    {"stream.enc",  "stream.encodeMs",          "ms",    fixed(1),          &S::stream_encode_ms},
    {"stream.kbps", "stream.kbitPerSecond",     "kbit/s", fixed(0),         &S::stream_kbps},
    {"am.on",       "am.on",                    "",      PLAIN,             &S::am_on},
    {"am.lock",     "am.lock",                  "",      PLAIN,             &S::am_locked},
    {"am.hz",       "am.carrierHz",             "Hz",    fixed(0),          &S::am_carrier_hz},
    {"am.tip",      "",                         "",      PLAIN,             &S::am_sync_tip},
    {"am.tp",       "",                         "%",     fixed_or_null(1),  &S::am_tip_pct},
    {"am.zw",       "",                         "%",     fixed_or_null(1),  &S::am_black_pct},
    {"am.wit",      "",                         "%",     fixed_or_null(1),  &S::am_white_pct},
    {"am.vbw",      "am.videoBandwidthMhz",     "MHz",   PLAIN,             &S::am_video_bandwidth_mhz},
    {"cpu",         "cpuPercent",               "%",     fixed(0),          &S::cpu_load_pct,           16},
    {"net",         "",                         "",      JSON_TEXT,         &S::network_json},
    {"tijd",        "",                         "s",     PLAIN,             &S::wall_clock_s},
    {"ntp.bron",    "",                         "",      PLAIN,             &S::ntp_source},
    {"ntp.laatst",  "",                         "s",     PLAIN,             &S::ntp_last_sync_s},
    {"ntp.pog",     "",                         "",      PLAIN,             &S::ntp_attempts},
    {"ntp.fout",    "",                         "",      PLAIN,             &S::ntp_errors},
    {"tnr",         "",                         "",      PLAIN,             &S::noise_reduction_state},
    {"dtnr.ml",     "",                         "",      PLAIN,             &S::dtnr_ml},
    {"dtnr.mh",     "",                         "",      PLAIN,             &S::dtnr_mh},
    {"dtnr.zw",     "",                         "",      PLAIN,             &S::dtnr_black_white},
    {"dtnr.lv",     "",                         "",      PLAIN,             &S::dtnr_level},
    {"dtnr.ct",     "",                         "%",     PLAIN,             &S::dtnr_contrast_pct},
    {"dtnr.sp",     "",                         "",      PLAIN,             &S::dtnr_sp},
    {"dtnr.kl",     "",                         "",      PLAIN,             &S::dtnr_colour},
    {"dtnr.p2",     "",                         "",      PLAIN,             &S::dtnr_p2},
    {"dtnr.p98",    "",                         "",      PLAIN,             &S::dtnr_p98},
    {"dtnr.bu",     "",                         "",      PLAIN,             &S::dtnr_unusable},
    {"dc.on",       "",                         "",      PLAIN,             &S::declick_on},
    {"dc.t",        "",                         "%",     fixed(0),          &S::declick_first_pct},
    {"dc.d",        "",                         "%",     fixed(0),          &S::declick_second_pct},
};

// The REST object's members in order; "" is its top level, "lnb" is read when the object
// is built (the active LNB is no figure of the message).
constexpr std::string_view REST_OBJECTS[] = {"",    "nicam", "levels", "muted", "preview",    "seek",
                                             "wss", "vban",  "stream", "am",    "lnb", "temperature"};

// Gives the place in REST_OBJECTS, or -1 when there is none. "lnb" also counts as unknown, so a
// row that names it stops the build at the static_assert; add_lnb alone fills that object.
constexpr int rest_object_index(const Field& f)
{
    for (size_t i = 0; i < std::size(REST_OBJECTS); i++)
        if (REST_OBJECTS[i] == f.rest_object && REST_OBJECTS[i] != "lnb")
            return int(i);
    return -1;
}

// The case numbers are positions in the Source variant, counted from 0, so a change in the order
// of its types must be followed here. The optional whole number, index 7, falls under default.
constexpr bool format_fits(const Field& f)
{
    switch (f.source.index()) {
    case 4: // double
        return f.fmt.kind == Format::Fixed || f.fmt.kind == Format::FixedOrNull || f.fmt.kind == Format::G3;
    case 5: // const char*
    case 6: // std::string
        return f.fmt.kind == Format::Quoted || f.fmt.kind == Format::Escaped || f.fmt.kind == Format::Json;
    case 8: // three loads
        return f.fmt.kind == Format::Fixed;
    default: // flags and whole numbers
        return f.fmt.kind == Format::Plain;
    }
}

// What the writers rely on: a format that fits its member, each message object in one
// run of rows, no key or REST name twice, every REST name in a known object.
constexpr bool fields_are_sound()
{
    constexpr size_t N = std::size(FIELDS);
    for (size_t i = 0; i < N; i++) {
        const Field& f = FIELDS[i];
        if (!format_fits(f) || f.wire_key.empty())
            return false;
        if (!f.rest_name.empty() && rest_object_index(f) < 0)
            return false;
        // Compares every row with all rows above it. The cost falls at compile time only.
        for (size_t j = 0; j < i; j++) {
            const Field& g = FIELDS[j];
            if (g.wire_object == f.wire_object && g.wire_key == f.wire_key)
                return false;
            if (!f.rest_name.empty() && g.rest_object == f.rest_object && g.rest_name == f.rest_name)
                return false;
            // 0 means no fixed place and may occur any number of times.
            if (f.rest_at != 0 && g.rest_at == f.rest_at && g.rest_object == f.rest_object)
                return false;
            // If an earlier row has this object but the row directly above does not, the run is
            // broken and write_message would open the object twice. j < i ensures that row i - 1
            // exists.
            if (!f.wire_object.empty() && g.wire_object == f.wire_object && FIELDS[i - 1].wire_object != f.wire_object)
                return false;
        }
    }
    return true;
}
static_assert(fields_are_sound(), "the status field table");

// Gives REST_ORDER exactly one entry for each row with a REST name.
constexpr size_t rest_count()
{
    size_t n = 0;
    for (const Field& f : FIELDS)
        n += f.rest_name.empty() ? 0 : 1;
    return n;
}

// Table rows of the REST members in the object's order.
constexpr auto REST_ORDER = [] {
    std::array<size_t, rest_count()> out{};
    // INT_MAX sends the rows without a place behind the placed ones.
    auto place = [](size_t i) { return FIELDS[i].rest_at == 0 ? INT_MAX : FIELDS[i].rest_at; };
    size_t n = 0;
    // Gathering object by object lets rest_object walk the finished list once with a single index.
    for (size_t o = 0; o < std::size(REST_OBJECTS); o++) {
        size_t first = n;
        for (size_t i = 0; i < std::size(FIELDS); i++)
            if (!FIELDS[i].rest_name.empty() && rest_object_index(FIELDS[i]) == int(o))
                out[n++] = i;
        // An insertion sort within this object's part only. lineHz, place 12, stands above
        // blackKhz, place 7, in the table but comes after it here.
        for (size_t a = first + 1; a < n; a++) // stable: equal places keep the table's order
            for (size_t b = a; b > first && place(out[b]) < place(out[b - 1]); b--)
                std::swap(out[b], out[b - 1]);
    }
    return out;
}();

// ---- The message text from the table ----------------------------------------------

void write_value(MsgWriter& w, Fmt, bool v) { w.tf(v); }
void write_value(MsgWriter& w, Fmt, int v) { w.integer(v); }
void write_value(MsgWriter& w, Fmt, unsigned v) { w.integer(v); }
void write_value(MsgWriter& w, Fmt, int64_t v) { w.integer(v); }
// A double with Fixed is written even when it is not finite, so a figure that can be NAN needs
// FixedOrNull.
void write_value(MsgWriter& w, Fmt fmt, double v)
{
    if (fmt.kind == Format::G3)
        w.g3(v);
    else if (fmt.kind == Format::FixedOrNull)
        w.fixed_or_null(v, fmt.prec);
    else
        w.fixed(v, fmt.prec);
}
// This overload must exist: without it a const char* would convert to bool before std::string, and
// texts would come out as true.
void write_value(MsgWriter& w, Fmt fmt, const char* v)
{
    if (fmt.kind == Format::Escaped) {
        w.json_string(v);
    } else if (fmt.kind == Format::Json) {
        w.str(v);
    } else {
        // Quoted text is not escaped, so its source must already be free of quotes, backslashes
        // and control characters.
        w.ch('"');
        w.str(v);
        w.ch('"');
    }
}
// Passes on a C string, so the text ends at its first zero byte.
void write_value(MsgWriter& w, Fmt fmt, const std::string& v) { write_value(w, fmt, v.c_str()); }
void write_value(MsgWriter& w, Fmt fmt, const std::optional<int64_t>& v)
{
    if (v)
        write_value(w, fmt, *v);
    else
        w.lit("null");
}
// Every element takes the field's format: loads of 12.4, 5.1 and 30.8 without decimals become
// [12,5,31].
void write_value(MsgWriter& w, Fmt fmt, const std::optional<std::array<double, 3>>& v)
{
    if (!v) {
        w.lit("null");
        return;
    }
    w.ch('[');
    for (size_t i = 0; i < v->size(); i++) {
        if (i > 0)
            w.ch(',');
        write_value(w, fmt, (*v)[i]);
    }
    w.ch(']');
}

// The fixed format of the message: {"t":"m", then the table's rows, each message object
// opened at its first row and closed after its last.
void write_message(MsgWriter& w, const StatusSnapshot& s)
{
    w.lit("{\"t\":\"m\"");
    std::string_view open; // the message object being written, "" for the top level
    // False at the start because "t" is already written, so the first row needs a comma before it.
    bool first_in_object = false;
    for (const Field& f : FIELDS) {
        // A change of object closes the old one and opens the new. From heet to nc.lock the text
        // runs ,"nc":{"lock": and the next nc row starts with a comma again.
        if (f.wire_object != open) {
            if (!open.empty())
                w.ch('}');
            open = f.wire_object;
            if (!open.empty()) {
                w.lit(",\"");
                w.raw(open.data(), open.size());
                w.lit("\":{");
                first_in_object = true;
            }
        }
        if (!first_in_object)
            w.ch(',');
        first_in_object = false;
        w.ch('"');
        w.raw(f.wire_key.data(), f.wire_key.size());
        w.lit("\":");
        // visit hands over a pointer to a StatusSnapshot member, and the member's type selects the
        // write_value overload.
        std::visit([&](auto member) { write_value(w, f.fmt, s.*member); }, f.source);
    }
    // Nothing after the last row closes its object, and the table ends inside dc.
    if (!open.empty())
        w.ch('}');
    w.ch('}');
}

// Replaces the final "}" by ,"osdt":[line1,line2]} when the array fits (step 9).
bool write_osd(MsgWriter& w, const StatusSnapshot& s)
{
    // len still counts the closing brace that the next line takes off.
    size_t len = w.size();
    w.truncate(len - 1);
    w.lit(",\"osdt\":[");
    w.json_string(s.osd_lines[0].c_str());
    w.ch(',');
    w.json_string(s.osd_lines[1].c_str());
    w.ch(']');
    // The 8 is the length of ,"osdt": so array_len covers the array with both brackets.
    size_t array_len = w.size() - (len - 1) - 8;
    // The finished text has len + array_len + 8 characters, at most 4341 + 8 = 4349, which stays
    // within the writer's 4351.
    if (!w.full() && len + array_len < 4342) {
        w.ch('}');
        return true;
    }
    // Brings back the message as write_message left it, even after an overflow, so it can still be
    // sent without the lines.
    w.truncate(len - 1);
    w.ch('}');
    return false;
}

// ---- The snapshot from the block ----------------------------------------------------

// The status block as read in one consistent attempt.
struct Block {
    uint32_t counter;
    uint32_t r[40];
    // off is a register offset in bytes. It must lie between ST_FIRST and ST_FIRST + 156 and be a
    // multiple of 4 from there.
    uint32_t operator()(uint32_t off) const { return r[(off - reg::ST_FIRST) / 4]; }
};

// Tuning, sync and timing; with the video S/N and line frequency it keeps the smoothed
// copies for the noise reduction.
void fill_timing(StatusSnapshot& s, const Block& R, int64_t now, double quality_pct, bool am)
{
    uint32_t r256 = R(reg::ST_LOCK), r272 = R(reg::ST_TIMING);
    bool sync = r256 & reg::ST_SYNC_BIT;
    s.block_count = R.counter;
    s.locked = r256 & reg::ST_LOCK_BIT;
    s.synced = sync;
    s.horizontal_state = (r272 >> 29) & 7;
    s.timing_window = (r272 >> 24) & 7;
    s.video_present = r272 & (1u << 28);
    s.vertical_state = (r272 >> 18) & 3;
    s.vertical_quality = (r272 >> 16) & 3;
    s.quality_smoothed_pct = st.msq;
    // The raw quality, before the deduction for missing video and before the smoothing that
    // quality_smoothed_pct has had.
    s.quality_pct = quality_pct;
    s.lock_class = LOCK_CLASS[st.lock_class];
    s.field_number = (r272 & (1u << 27)) ? 2u : 1u;
    s.colour_phase = hi16(R(reg::ST_COLOUR_PHASE)) * 0.0625;
    // One count is 27 MHz / 65536, about 412 Hz, so 1000 counts show as 412.0 kHz.
    s.black_khz = hi16(R(reg::ST_VIDEO_LEVELS)) * 27000000.0 / 65536 / 1000;
    s.afc_khz = am ? 0.0 : src_afc_khz();

    uint32_t r292 = R(reg::ST_VIDEO_SN);
    // Remains NAN, shown as null, unless there is sync, the VLOCK bit and a positive signal value;
    // the logarithm below needs the last.
    s.video_snr_db = NAN;
    if (sync && (R(reg::ST_SEARCH) & reg::ST_SEARCH_VLOCK) && lo16(r292) > 0) {
        double w = lo16(r292);
        double b = (r292 >> 16) * 0.0625;
        // No measured noise gives a flat 60 dB instead of a division by zero. With w = 300 and b =
        // 10 the ratio is 700 / 6.25 = 112, or 41.0 dB.
        s.video_snr_db = b <= 0 ? 60 : 20 * std::log10(w * 7 / 3 / (b / 1.6));
        // Moves a quarter of the difference per message, but takes the new value whole when there
        // is no earlier one or it is too old.
        if (std::isfinite(st.snr_smooth) && now - st.snr_time <= SMOOTH_MAX_AGE_MS)
            st.snr_smooth += (s.video_snr_db - st.snr_smooth) / 4;
        else
            st.snr_smooth = s.video_snr_db;
        st.snr_time = now;
    }
    // 1728 clocks of 27 MHz make one line, with a correction in 1/256 clock: 0 gives exactly 15625
    // Hz and 256 gives 15615.964. The correction is at most 128 clocks, so the divisor cannot
    // reach zero.
    s.line_hz = 27000000.0 / (1728 + lo16(r272) / 256.0);
    // Only lines measured in sync enter the average, which moves by a tenth per message; the
    // figure in the message itself is not smoothed.
    if (sync) {
        if (std::isfinite(st.line_smooth) && now - st.line_time <= SMOOTH_MAX_AGE_MS)
            st.line_smooth += (s.line_hz - st.line_smooth) / 10;
        else
            st.line_smooth = s.line_hz;
        st.line_time = now;
    }

    s.clk_count = R(reg::ST_EVENTS) >> 16;
    s.spk_count = R(reg::ST_EVENTS) & 0xFFFF;
    // C/N: the analysis thread's or the AM estimate when known, else the FPGA's (FM).
    uint32_t r268 = R(reg::ST_CN);
    double cn = am ? src_am_snr() : src_spectrum_cn();
    // Negative estimates are all shown as -1, the mark that the FPGA branch uses for ST_CN_LOW.
    if (std::isfinite(cn))
        s.cnr_db = cn < 0 ? -1 : cn;
    else if (am || !(r268 & reg::ST_CN_VALID))
        s.cnr_db = NAN;
    else if (r268 & reg::ST_CN_LOW)
        s.cnr_db = -1;
    else
        s.cnr_db = (r268 >> 24) & 0x3F;
    // The two fields can only form 0 to 31, so the index stays inside the table: 1 and 2 give 10,
    // the name "18".
    s.filter_name = FILTER_NAMES[((r256 >> 14) & 3) * 8 + ((r256 >> 27) & 7)];
    s.analog_bandwidth_mhz = int(ad_rf_bandwidth_mhz());
}

void fill_nicam(StatusSnapshot& s, const Block& R, int64_t now)
{
    uint32_t r324 = R(reg::ST_NICAM);
    s.nicam_locked = r324 & reg::ST_NICAM_LOCK;
    s.nicam_mode = int((r324 >> 6) & 7);
    s.nicam_mirrored = r324 & reg::ST_NICAM_MIRROR;
    s.nicam_name = status_nicam_name(R(reg::ST_NICAM_NAME1), R(reg::ST_NICAM_NAME2));
    // The same five bits serve as the exponent in nicam_level_db.
    s.nicam_agc = int((r324 >> 25) & 0x1F);
    // Bits 9 down to 5 become the digits from left to right. They are written in place, so the
    // string must already hold five characters.
    for (size_t i = 0; i < 5; i++)
        s.nicam_control_bits[i] = char('0' + ((r324 >> (9 - i)) & 1));
    // Adds to the sample ring, so a second call for the same message would count as another
    // reading.
    nicam_rates(now, R(reg::ST_NICAM_THIRD), R(reg::ST_NICAM_FRAMES), R(reg::ST_NICAM_ERRORS), s.nicam_ber,
                s.nicam_errors_per_s);
}

// Levels, the squelch decision, the sound source, the meters and the mute flags.
void fill_sound(StatusSnapshot& s, const Block& R)
{
    uint32_t r324 = R(reg::ST_NICAM), r336 = R(reg::ST_FM_CARRIERS);
    double snd_sn[2] = {status_fm_snr(R(reg::ST_NOISE_L) & 0xFFFF), status_fm_snr(R(reg::ST_NOISE_R) & 0xFFFF)};
    // Must come before the figures below, because it also updates sn_invalid, which decides
    // whether they are blanked.
    update_squelch(snd_sn);
    smooth_level(0, nicam_level_db(r324));
    smooth_level(1, fm_level_db(r336 >> 16, src_sound_carrier_mhz(1)));
    smooth_level(2, fm_level_db(r336 & 0xFFFF, src_sound_carrier_mhz(2)));
    s.nicam_level_db = st.lv[0];
    // A poor S/N blanks the FM figure to null, while the average in st.lv keeps running and is
    // current when the figure returns.
    s.fm_left_level_db = st.sn_invalid[0] ? NAN : st.lv[1];
    s.fm_right_level_db = st.sn_invalid[1] ? NAN : st.lv[2];
    s.fm_left_snr_db = st.sn_invalid[0] ? NAN : snd_sn[0];
    s.fm_right_snr_db = st.sn_invalid[1] ? NAN : snd_sn[1];
    s.audio_source = (r324 & 3) == 0 ? "NICAM" : "FM";

    uint32_t r340 = R(reg::ST_METER_NICAM), r344 = R(reg::ST_METER_FM), r348 = R(reg::ST_METER_OUT);
    // The halves are taken unsigned, unlike with hi16 and lo16, because meter_db expects 0 to
    // 65535.
    s.meter_nicam_left_db = meter_db(r340 >> 16);
    s.meter_nicam_right_db = meter_db(r340 & 0xFFFF);
    s.meter_fm_left_db = meter_db(r344 >> 16);
    s.meter_fm_right_db = meter_db(r344 & 0xFFFF);
    s.meter_out_left_db = meter_db(r348 >> 16);
    s.meter_out_right_db = meter_db(r348 & 0xFFFF);

    s.muted_left = r324 & (1u << 2);
    s.muted_right = r324 & (1u << 3);
}

// The colour flags and the colour PLL, read from the picture registers themselves.
void fill_colour(StatusSnapshot& s)
{
    // Read at this moment and not from the Block, so these values can be newer than the rest of
    // the snapshot.
    uint32_t r32 = reg_read(reg::PICTURE), r40 = reg_read(reg::COLOUR_PLL_FREQ), r44 = reg_read(reg::COLOUR_PLL_PHASE);
    s.preview_colour = r32 & reg::PICTURE_COLOUR;
    s.preview_burst = r32 & reg::PICTURE_BURST;
    // The signed register counts in steps of 27 MHz / 2^32, about 0.0063 Hz, so a negative offset
    // stays negative.
    s.colour_pll_hz = int32_t(r40) * 27000000.0 / 4294967296.0;
    // A signed 16-bit half covers one full turn: 16384 is 90 degrees and -32768 is -180.
    s.colour_pll_deg = hi16(r44) * 360.0 / 65536;
    s.colour_pll_burst_pct = (r44 & 0xFFFF) * 100.0 / 8468;
}

void fill_am(StatusSnapshot& s, const Block& R)
{
    uint32_t r256 = R(reg::ST_LOCK), r308 = R(reg::ST_AM_PLL), r260 = R(reg::ST_VIDEO_LEVELS);
    // The levels are shown only with the AM PLL on and both lock and sync present; otherwise all
    // three are null.
    bool levels = (r308 & reg::ST_AM_PLL_ON) && (r256 & reg::ST_LOCK_BIT) && (r256 & reg::ST_SYNC_BIT);
    s.am_on = r308 & reg::ST_AM_PLL_ON;
    s.am_locked = r308 & reg::ST_AM_PLL_LOCK;
    // The step is 54 MHz / 2^32, twice that of the colour PLL.
    s.am_carrier_hz = int32_t(R(reg::ST_AM_PLL_FREQ)) * 54000000.0 / 4294967296.0;
    s.am_sync_tip = r308 & reg::ST_AM_PLL_TIP;
    // The tip is the low half and black the high half of the register from which fill_timing takes
    // the FM black frequency.
    s.am_tip_pct = levels ? am_level_pct(lo16(r260)) : NAN;
    s.am_black_pct = levels ? am_level_pct(hi16(r260)) : NAN;
    s.am_white_pct = levels ? am_level_pct(lo16(R(reg::ST_AM_WHITE))) : NAN;
}

// The once-a-second host readings and the wall clock.
void fill_host(StatusSnapshot& s)
{
    s.zynq_c = st.t_zynq;
    s.ad936x_c = st.t_ad;
    // All three loads or none: a single NAN would put a non-number in the array. Until every load
    // has had two readings the figure is null.
    bool loads = std::isfinite(st.cpu_load[0]) && std::isfinite(st.cpu_load[1]) && std::isfinite(st.cpu_load[2]);
    s.cpu_load_pct = loads ? std::optional(std::array{st.cpu_load[0], st.cpu_load[1], st.cpu_load[2]}) : std::nullopt;
    s.network_json = st.net_list;
    const int64_t wall_s = wall_clock_ms() / 1000;
    // A clock that has not been set yet stands far below this bound, and the time is then sent as
    // null.
    s.wall_clock_s = wall_s > 1700000000 ? std::optional<int64_t>(wall_s) : std::nullopt;
}

void fill_osd(StatusSnapshot& s)
{
    s.osd_lines[0] = osd_expanded(0);
    s.osd_lines[1] = osd_expanded(1);
}

// ---- The REST status object from the table ----------------------------------------

// A number as the message shows it: its text read back, as a JSON parser would.
double shown_fixed(double v, int prec)
{
    char t[400];
    // Formats through the writer's own function, so 1.26 with one decimal is 1.3 in both outputs.
    size_t n = MsgWriter::format_fixed(t, sizeof t, v, prec);
    double out = 0;
    std::from_chars(t, t + n, out);
    return out;
}

// Keeps three significant digits with the same call as MsgWriter::g3: 0.00012345 becomes 0.000123.
double shown_g3(double v)
{
    char t[64];
    auto r = std::to_chars(t, t + sizeof t, v, std::chars_format::general, 3);
    double out = 0;
    std::from_chars(t, r.ptr, out);
    return out;
}

cJSON* rest_value(Fmt, bool v) { return cJSON_CreateBool(v); }
cJSON* rest_value(Fmt, int v) { return cJSON_CreateNumber(v); }
cJSON* rest_value(Fmt, unsigned v) { return cJSON_CreateNumber(v); }
// cJSON holds numbers as double, which is exact for whole numbers up to 2^53.
cJSON* rest_value(Fmt, int64_t v) { return cJSON_CreateNumber(double(v)); }
cJSON* rest_value(Fmt fmt, double v)
{
    if (fmt.kind == Format::G3)
        return cJSON_CreateNumber(shown_g3(v));
    // Needs its own test, since shown_fixed would read the text nan back as a NaN.
    if (fmt.kind == Format::FixedOrNull && !std::isfinite(v))
        return cJSON_CreateNull();
    return cJSON_CreateNumber(shown_fixed(v, fmt.prec));
}
// cJSON escapes strings when it prints them, so Quoted and Escaped need no separate treatment
// here.
cJSON* rest_value(Fmt fmt, const char* v)
{
    return fmt.kind == Format::Json ? cJSON_Parse(v) : cJSON_CreateString(v);
}
cJSON* rest_value(Fmt fmt, const std::string& v) { return rest_value(fmt, v.c_str()); }
cJSON* rest_value(Fmt fmt, const std::optional<int64_t>& v) { return v ? rest_value(fmt, *v) : cJSON_CreateNull(); }
// The array and its items are handed to the caller, who must attach or free them.
cJSON* rest_value(Fmt fmt, const std::optional<std::array<double, 3>>& v)
{
    if (!v)
        return cJSON_CreateNull();
    cJSON* a = cJSON_CreateArray();
    for (double x : *v)
        cJSON_AddItemToArray(a, rest_value(fmt, x));
    return a;
}

// Asks for the LNB when the object is built, so it can be newer than the snapshot. Without an
// active LNB the member is still there, as null.
void add_lnb(cJSON* o)
{
    LnbFigures l = src_active_lnb();
    if (!l.present) {
        cJSON_AddNullToObject(o, "lnb");
        return;
    }
    cJSON* lnb = cJSON_AddObjectToObject(o, "lnb");
    cJSON_AddNumberToObject(lnb, "id", l.id);
    cJSON_AddStringToObject(lnb, "name", l.name.c_str());
    cJSON_AddNumberToObject(lnb, "loMhz", l.lo_mhz);
    cJSON_AddBoolToObject(lnb, "above", l.above);
}

// The long names of the REST status object, object by object in the API's order.
JsonPtr rest_object(const StatusSnapshot& s, bool with_osd)
{
    JsonPtr out(cJSON_CreateObject());
    size_t next = 0; // in REST_ORDER
    for (std::string_view name : REST_OBJECTS) {
        if (name == "lnb") {
            add_lnb(out.get());
            continue;
        }
        // REST_OBJECTS holds whole literals, so data() ends in a zero as cJSON requires.
        cJSON* o = name.empty() ? out.get() : cJSON_AddObjectToObject(out.get(), name.data());
        // next only moves forward. That works because REST_ORDER has its groups in the order of
        // REST_OBJECTS, and no row belongs to "lnb".
        for (; next < REST_ORDER.size() && FIELDS[REST_ORDER[next]].rest_object == name; next++) {
            const Field& f = FIELDS[REST_ORDER[next]];
            // The new item passes into the ownership of o and is freed with the whole object.
            cJSON_AddItemToObject(o, f.rest_name.data(),
                                  std::visit([&](auto member) { return rest_value(f.fmt, s.*member); }, f.source));
        }
        // Added after the last top-level figure and before the first nested object, which fixes
        // its place in the output.
        if (name.empty() && with_osd) {
            cJSON* a = cJSON_AddArrayToObject(o, "osdText");
            cJSON_AddItemToArray(a, cJSON_CreateString(s.osd_lines[0].c_str()));
            cJSON_AddItemToArray(a, cJSON_CreateString(s.osd_lines[1].c_str()));
        }
    }
    return out;
}

} // namespace

// Looks the noise up in SN_TABLE and interpolates linearly between two points; outside the table
// the end values 51 and -25 hold. A noise of 1000 lies between 968 and 1190: 18 + 32 * (15 - 18) /
// 222 = 17.6 dB.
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

// Reads eight characters from two registers, highest byte first. Zero bytes at the end are
// dropped; a zero in the middle stays as a dash, so the later characters keep their positions.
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
        // Quote and backslash are replaced too, because the message writes this name quoted
        // without escaping.
        bool keep = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
        out += keep ? char(c) : '-';
    }
    return out;
}

// Gives the address found by the last update_net, so it can be up to a reading old; an unknown
// kind gives an empty text.
std::string status_iface_addr(const char* kind)
{
    if (strcmp(kind, "usb") == 0)
        return st.iface_addr[0];
    if (strcmp(kind, "eth") == 0)
        return st.iface_addr[1];
    return {};
}

// Returns a copy of the last text sent, or nothing before the first message.
std::optional<std::string> status_last()
{
    if (!st.have_last)
        return std::nullopt;
    return st.last;
}

// The average that fill_timing keeps, or NAN once it has had no good reading for 3 s, so that a
// lost picture does not leave an old figure in use.
double status_video_snr(int64_t now)
{
    return (std::isfinite(st.snr_smooth) && now - st.snr_time <= SMOOTH_MAX_AGE_MS) ? st.snr_smooth : NAN;
}

double status_line_hz(int64_t now)
{
    return (std::isfinite(st.line_smooth) && now - st.line_time <= SMOOTH_MAX_AGE_MS) ? st.line_smooth : NAN;
}

// Sets every remembered value back to its initial one, averages, sample ring and last message
// included.
void status_reset_for_test() { st = State{}; }


// Leaves slow_time alone, so the next status_step may still do a reading of its own.
void status_read_system(int64_t now) { read_system(now); }

JsonPtr status_rest_object()
{
    // The text of a snapshot with a non-finite number in it is not JSON: no object then.
    if (!st.have_last || !st.shown_json)
        return nullptr;
    // Built from the snapshot that was sent, not from the one being filled, so an overflowed build
    // does not show here.
    return rest_object(st.shown, st.shown_osd);
}

// Points at storage that the next sent message overwrites, so a caller must copy what it wants to
// keep. Null before the first message.
const StatusSnapshot* status_snapshot() { return st.have_last ? &st.shown : nullptr; }

// One round of the status loop; true only when a message was built and broadcast. now must come
// from the same millisecond clock on every call, since ages and rates are differences of it.
bool status_step(int64_t now)
{
    if (!bank_present())
        return false;
    uint32_t counter = reg_read(reg::STATUS_COUNT);
    // An unchanged counter means the same block, so there is nothing new. After a second without a
    // build it goes on all the same, so the host figures keep moving if the counter stands still.
    if (st.have_counter && counter == st.counter && now - st.last_build < 1000)
        return false;

    // The FPGA refreshes the block between two counter values; re-read on a change.
    Block R;
    // If the counter goes from 7 to 8 during the reading, the next attempt compares with 8. After
    // three attempts the last reading is used as it is.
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
    // Without the video bit, 25 points go off, but not below 0. msc was taken before this and
    // keeps the full value.
    if (!(r272 & (1u << 28)))
        q = std::fmax(q - 25, 0);
    // The first step has no earlier time and moves nothing; a long pause counts as one second at
    // most, so it cannot make the average jump.
    double dt = st.stepped ? std::fmin(double(now - st.last_step) / 1000.0, 1.0) : 0;
    st.last_step = now;
    st.stepped = true;
    // Falls fast and rises slowly: after 20 ms a drop has covered about 6.4 percent of the
    // difference, a rise about 1 percent.
    double tau = q < st.msq ? 0.3 : 2.0;
    st.msq += (1 - std::exp(-dt / tau)) * (q - st.msq);
    update_lock_class(now);

    // Without listeners a message is built at most every 500 ms. This test comes after the
    // smoothing, so the quality and lock class follow the signal either way.
    if (!src_any_status_listener() && st.built_once && now - st.last_build < 500)
        return false;
    st.last_build = now;
    st.built_once = true;

    // The host readings are refreshed at most once a second, and must come before fill_host copies
    // them.
    if (!st.slow_done || now - st.slow_time >= 1000) {
        st.slow_done = true;
        st.slow_time = now;
        read_system(now);
    }

    StatusSnapshot& s = st.snap;
    bool am = cfg_str(KEY_MOD) == "am";
    fill_timing(s, R, now, msc, am);
    fill_sound(s, R);
    fill_nicam(s, R, now);
    fill_colour(s);
    fill_am(s, R);
    fill_host(s);
    // Members that no fill function here sets, such as the stream and vban figures, are left to
    // this call, so it must come before write_message.
    src_fill_snapshot(s);
    fill_osd(s);

    // Static, so it stays off the stack, but two calls at the same time would share it.
    static char buf[MSG_MAX];
    MsgWriter w(buf, MSG_MAX - 1); // at most 4351 characters
    write_message(w, s);
    // A message that overflowed is dropped: the last text and the shown snapshot stay those of the
    // previous one. last_build is already set, so the next try waits for a new counter value or a
    // second.
    if (w.full())
        return false;
    bool osd = write_osd(w, s);
    st.last.assign(buf, w.size());
    st.have_last = true;
    // Copied only now, after the text was complete, so the REST object and the last message always
    // belong together.
    st.shown = s;
    st.shown_json = w.json();
    st.shown_osd = osd;
    src_broadcast_status(st.last);
    return true;
}
