// The daemon's figures for a monitoring system: "GET /metrics" in the Prometheus text
// exposition format 0.0.4, read from their owners without changing any of them.
#include "web/metrics.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "core/cfg.h"
#include "stream/rtsp.h"
#include "stream/vban.h"
#include "system/firmware.h"
#include "web/http.h"
#include "web/status.h"

namespace {

// Answers a scrape with a text built on the spot. metrics_start registers the route, serve checks
// Host and then sends what metrics_text returns. metrics_text fills a local Exposition from the
// owners' getters and keeps no figure between scrapes. The order of calls on an Exposition
// matters: family sets the name under which the value and count calls after it write their
// samples.
constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The text of one scrape: a family's HELP and TYPE lines, then its samples. The figures
// of the status message keep the precision the message gives them.
class Exposition {
public:
    // Only the pointer to name is kept, so the string must outlive the samples of the family; the
    // callers pass literals. help is copied into the text at once, so a temporary is fine.
    void family(const char* name, const char* type, const std::string& help)
    {
        name_ = name;
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        // A raw line break would end the HELP line early and leave the rest to be parsed as a
        // sample.
        for (char ch : help) // the format's two escapes of a help text
            text_ += ch == '\\' ? "\\\\" : ch == '\n' ? "\\n" : std::string(1, ch);
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // A sample of the current family; labels as written inside the braces ("" none).
    void value(double v, int prec, const char* labels = "")
    {
        // The format spells these values NaN, +Inf and -Inf, which printf's own "nan" and "inf" do
        // not match. Finite values are rounded to prec places: 45.678 with prec 2 becomes 45.68.
        char t[64];
        if (std::isnan(v))
            std::snprintf(t, sizeof t, "NaN");
        else if (std::isinf(v))
            std::snprintf(t, sizeof t, v > 0 ? "+Inf" : "-Inf");
        else
            std::snprintf(t, sizeof t, "%.*f", prec, v);
        put(labels, t);
    }
    void count(uint64_t v, const char* labels = "")
    {
        // The largest uint64_t has 20 digits, so 24 bytes hold every value and its terminator.
        char t[24];
        std::snprintf(t, sizeof t, "%" PRIu64, v);
        put(labels, t);
    }
    const std::string& text() const { return text_; }

private:
    // Labels go in unescaped, so the caller passes finished text: cpu="0" with the value 12 gives
    // ruzo_cpu_percent{cpu="0"} 12.
    void put(const char* labels, const char* v)
    {
        text_ += name_;
        if (*labels) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
        text_ += v;
        text_ += '\n';
    }
    std::string text_;
    const char* name_ = "";
};

void status_figures(Exposition& e, const StatusSnapshot& s)
{
    e.family("ruzo_level_dbuv", "gauge", "Signal level at the tuner input in dBuV (NaN while not measured).");
    e.value(s.rssi_dbuv, 2);
    e.family("ruzo_cn_db", "gauge", "Carrier-to-noise ratio of the video carrier in dB (NaN while not measured).");
    e.value(s.cnr_db, 0);
    e.family("ruzo_sn_db", "gauge", "Video signal-to-noise ratio in dB (NaN while not measured).");
    e.value(s.video_snr_db, 1);
    e.family("ruzo_sync_quality_percent", "gauge", "Smoothed sync quality in percent.");
    e.value(s.quality_smoothed_pct, 0);
    e.family("ruzo_lock", "gauge", "1 while the receiver is locked to a signal, else 0.");
    e.count(s.locked ? 1 : 0);
    e.family("ruzo_rf_frequency_mhz", "gauge", "The RF frequency received, through the active LNB, in MHz.");
    e.value(s.rf_mhz, 6);
    e.family("ruzo_temperature_celsius", "gauge", "Temperature of the Zynq and of the AD936x in degrees Celsius.");
    e.value(s.zynq_c, 1, "sensor=\"zynq\"");
    e.value(s.ad936x_c, 1, "sensor=\"ad936x\"");
    // Without a load measurement the whole family is left out, HELP and TYPE lines included,
    // instead of reporting a load of zero.
    if (s.cpu_load_pct) {
        e.family("ruzo_cpu_percent", "gauge",
                 "CPU load in percent over the last second: of core 0 and core 1 (cpu=\"0\", \"1\") and of "
                 "this daemon (cpu=\"ruzo\").");
        e.value((*s.cpu_load_pct)[0], 0, "cpu=\"0\"");
        e.value((*s.cpu_load_pct)[1], 0, "cpu=\"1\"");
        e.value((*s.cpu_load_pct)[2], 0, "cpu=\"ruzo\"");
    }
}

// Numbers each name by its array index; two names a and b would read "0 a, 1 b". The sample is
// fw_job_state() as a number, so the help is right only while the states keep the order of
// FW_JOB_NAMES.
std::string firmware_help()
{
    std::string help = "The firmware job running now:";
    for (size_t i = 0; i < std::size(FW_JOB_NAMES); i++)
        help += (i ? ", " : " ") + std::to_string(i) + " " + FW_JOB_NAMES[i];
    return help + ".";
}

void serve(const WebRequest& r)
{
    // As for the REST reads: a page that rebinds its own name to the board reads nothing.
    if (!web_host_allowed(r.head)) {
        // This already queues a complete answer, so the handler must return before a second one is
        // added.
        web_send_error(r.c, "403 Forbidden");
        return;
    }
    std::string text = metrics_text();
    web_respond(r.c, 200, CONTENT_TYPE, text.data(), text.size());
}

} // namespace

// The last argument marks a route that changes nothing, so the transport does not apply its
// refusal of requests from other sites; the Host check in serve still applies.
void metrics_start() { web_add_route("GET", "/metrics", serve, false); }

std::string metrics_text()
{
    Exposition e;
    // Before the first status message (no bank) the receiver's figures are left out.
    if (const StatusSnapshot* s = status_snapshot())
        status_figures(e, *s);

    e.family("ruzo_rtsp_viewers", "gauge", "RTSP clients playing the stream.");
    e.count(uint64_t(rtsp_video_sessions()));
    e.family("ruzo_rtsp_sent_bytes_total", "counter", "RTP bytes sent to RTSP clients since start.");
    e.count(rtsp_sent_bytes());

    // Fetched once, so packets and drops come from the same call.
    VbanStatus vban = vban_status();
    e.family("ruzo_vban_packets_total", "counter", "VBAN audio packets sent since start.");
    e.count(vban.packets);
    e.family("ruzo_vban_drops_total", "counter", "Audio samples lost to overflows of the audio FIFO since start.");
    e.count(vban.drops);

    e.family("ruzo_web_slots_in_use", "gauge",
             "Web server connection slots in use, of " + std::to_string(WEB_SLOTS) + ".");
    // A scrape over HTTP occupies a slot itself while its handler runs, so it reads at least 1
    // here.
    e.count(uint64_t(web_slots_in_use()));
    e.family("ruzo_web_slots_refused_total", "counter",
             "Connections and WebSocket upgrades refused for want of a slot since start.");
    e.count(web_slots_refused());

    JsonSaveCounts saves = json_save_counts();
    e.family("ruzo_settings_saves_total", "counter", "Saves of the settings and memories files since start.");
    e.count(saves.saves);
    e.family("ruzo_settings_save_failures_total", "counter",
             "Failed saves of the settings and memories files since start.");
    e.count(saves.failures);

    e.family("ruzo_firmware_state", "gauge", firmware_help());
    e.count(uint64_t(fw_job_state()));
    // text() refers to a member of e; returning by value copies it before e is destroyed.
    return e.text();
}
