// Start-up and the main loop: options, the start-up sequence, the per-pass steps, the
// delayed saves and the stop sequence.
#include "app/daemon.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/wiring.h"
#include "controller/link.h"
#include "core/cfg.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/rundir.h"
#include "core/thread.h"
#include "core/version.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "picture/capture.h"
#include "picture/d1_workers.h"
#include "picture/iq_spectrum.h"
#include "picture/noise.h"
#include "picture/picture_settings.h"
#include "picture/preview.h"
#include "picture/stream_picture.h"
#include "rx/lnb.h"
#include "rx/receiver.h"
#include "rx/regulator.h"
#include "rx/rx_keys.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "stream/rtsp.h"
#include "stream/stream_settings.h"
#include "stream/vban.h"
#include "system/discovery.h"
#include "system/firmware.h"
#include "system/host.h"
#include "system/ipline.h"
#include "system/mac_handover.h"
#include "system/network.h"
#include "system/ntp.h"
#include "system/sysinfo.h"
#include "web/action.h"
#include "web/dac_pages.h"
#include "web/history.h"
#include "web/http.h"
#include "web/metrics.h"
#include "web/osd_lines.h"
#include "web/osd_text.h"
#include "web/pages.h"
#include "web/rest.h"
#include "web/status.h"
#include "web/uploads.h"
#include "web/ws.h"

// Brings the receiver daemon up, runs it in one loop until a stop signal, and writes pending
// changes on the way out. daemon_main reads the options, opens the board, loads the settings and
// starts the services, in an order where later calls rely on earlier ones; main_loop then runs the
// periodic steps in turn on that same thread. The signal handler and the loop share only
// daemon_stop_flag, read at the start of a pass. The register bank check decides early what may
// start: without a bank the web server still runs, but the receiver, capture and RTSP server are
// left out.
std::atomic<int> daemon_stop_flag{0};

namespace {

constexpr const char* USAGE = "ruzo [-p poort] [-w www] [-d data] [-r fir] [-n nepmap]\n";
constexpr const char* HELP =
    "Control daemon of the analogue-television receiver board.\n"
    "\n"
    "  -p N      HTTP port of the page and the REST API (1 .. 65535; 80)\n"
    "  -w DIR    web root with the page files (/mnt/jffs2/www)\n"
    "  -d DIR    data directory: instellingen.json, geheugens.json, hardware (/mnt/jffs2/orb)\n"
    "  -r DIR    AD936x FIR coefficient files (/mnt/jffs2/orb/fir)\n"
    "  -n DIR    simulated board, for a PC: its files live in DIR (off)\n"
    "  -h        this text (also --help)\n"
    "\n"
    "Environment: RUZO_RTSP_POORT (RTSP port, 554), RUZO_RTP_POORT (first of four UDP source\n"
    "ports, 5004), RUZO_ADRES (the one address to listen on; all when unset), RUZO_CTRL_TTY\n"
    "(serial device of the controller box).\n"
    "\n"
    "Once running: the page at http://HOST:PORT/, the REST API under /api/v1, the stream at\n"
    "rtsp://HOST:RTSP_PORT/ (for example: ffplay rtsp://HOST:554/).\n";

DaemonOptions options;
std::string web_version;

// Time in ms from which the next system information is due; 0 makes the first pass send it at
// once.
int64_t sysinfo_next_ms = 0;

// Takes the whole text as one decimal number or refuses it: "8080" gives 8080, "80x" fails because
// p stops before end, "70000" fails the range check, and an empty text or a leading space already
// fails in from_chars.
std::optional<int> parse_port(const char* text)
{
    int v = 0;
    const char* end = text + strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end || v < 1 || v > 65535)
        return std::nullopt;
    return v;
}

// Can interrupt any code, so it only stores the flag; saving and logging wait for stop_sequence,
// outside signal context.
void on_stop_signal(int) { daemon_stop_flag.store(1); }

void install_signals()
{
    // Without this, writing to a connection the other side has closed would end the whole process;
    // now the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Binds only the calling thread. A thread inherits the mask of its creator, so calling this before
// the workers are started would put them on CPU 1 too, unless they set a mask of their own.
// Failure is only logged and the daemon runs on.
void pin_to_cpu1()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        log_warn("CPU 1 niet beschikbaar (%s): hoofdlus draait op elke CPU", strerror(errno));
}

void save_steps(int64_t now)
{
    // A deadline of 0 means nothing is waiting to be saved, so it must be tested apart from the
    // time: now is past 0 as well, and each pass would then write the file.
    int64_t d = cfg_save_deadline();
    if (d != 0 && now >= d)
        cfg_save_now();
    int64_t m = mem_save_deadline();
    if (m != 0 && now >= m)
        mem_save_now();
}

// Saves whatever is not on disk yet (a failed save keeps its deadline); the exit status,
// 1 when a change is lost, so a supervisor does not take the stop for a clean one.
int stop_sequence()
{
    discovery_withdraw();
    bool lost = false;
    // Looks only at whether a save is pending, not whether its time has come, since no later pass
    // will do it. The second file is still tried when the first fails.
    if (cfg_save_deadline() != 0 && cfg_save_now() != 0)
        lost = true;
    if (mem_save_deadline() != 0 && mem_save_now() != 0)
        lost = true;
    if (lost) {
        log_err("ruzo gestopt: wijzigingen niet opgeslagen");
        return 1;
    }
    log_info("ruzo gestopt");
    return 0;
}

// The system information every 10 s, for the pages that are open.
void sysinfo_step(int64_t now)
{
    if (now < sysinfo_next_ms)
        return;
    // The deadline moves on even when no page is open: with now at 5000 the next turn comes at
    // 15000, and a page opened in between waits for that turn here.
    sysinfo_next_ms = now + 10000;
    if (ws_page_count() > 0)
        sysinfo_send(std::nullopt);
}

void main_loop()
{
    for (;;) {
        if (daemon_stop_flag.load())
            return;
        web_poll(2, ctrl_wake_fd()); // a box answer ends the wait: one update chunk per answer
        // Sampled after the wait, so the time spent in web_poll is included. Most steps share this
        // one value; those that call now_ms() again get the time after the work done earlier in
        // the pass.
        int64_t now = now_ms();
        board_tick(now);
        if (bank_present())
            supervisor_tick(now);
        ipline_step(now);
        osd_text_step(now_ms(), OSD_LINE_CHARS);
        if (bank_present())
            osd_lines_step();
        if (status_step(now_ms())) { // the noise reduction and the history take each message
            dac_nr_tick(status_line_hz(now_ms()), status_video_snr(now_ms()));
            history_step(now_ms());
        }
        preview_tick();
        spectrum_tick(now);
        web_audio_pump();
        stream_picture_tick();
        rest_step(now);
        fw_step(now);
        ctrl_step(now);
        mac_handover_step(now);
        if (cfg_broadcast_due(now))
            cfg_send(std::nullopt);
        save_steps(now);
        sysinfo_step(now);
    }
}

} // namespace

int daemon_parse_options(int argc, char** argv, DaemonOptions& opts)
{
    // Help is looked for in all arguments before anything is parsed, so it wins over a bad option
    // placed ahead of it, and opts stays untouched.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            return 1;
        }
    // getopt keeps its position in a global; setting it back lets this function be called more
    // than once in a process. With opterr at 0 getopt prints nothing itself, and the usage line is
    // the only message.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "p:w:d:r:n:")) != -1) {
        switch (c) {
        case 'p': {
            auto port = parse_port(optarg);
            if (!port) {
                fputs(USAGE, stderr);
                return 2;
            }
            opts.port = *port;
            break;
        }
        case 'w': opts.www = optarg; break;
        case 'd': opts.data = std::string(optarg).substr(0, 255); break;
        case 'r': opts.fir = std::string(optarg).substr(0, 255); break;
        case 'n': opts.fake = std::string(optarg).substr(0, 255); break;
        default: fputs(USAGE, stderr); return 2;
        }
    }
    return 0;
}

int daemon_rtsp_port()
{
    const char* env = getenv("RUZO_RTSP_POORT");
    if (!env)
        return 554;
    auto port = parse_port(env);
    if (!port) {
        log_warn("rtsp: RUZO_RTSP_POORT \"%.16s\" ongeldig, poort 554", env);
        return 554;
    }
    return *port;
}

int daemon_rtp_port_base()
{
    const char* env = getenv("RUZO_RTP_POORT");
    auto port = env ? parse_port(env) : std::nullopt;
    // Four consecutive ports are needed, so the highest usable base is 65532, which takes 65532 to
    // 65535. A base of 65533 is a valid port but would run past the end, and falls back to 5004
    // like an unreadable value.
    if (env && (!port || *port > 65532))
        log_warn("rtsp: RUZO_RTP_POORT \"%.16s\" ongeldig, poort 5004", env);
    return port && *port <= 65532 ? *port : 5004;
}

const char* daemon_listen_address()
{
    const char* env = getenv("RUZO_ADRES");
    return env && *env ? env : nullptr;
}

// Searches the first 40 lines for the marker and takes the text up to the next quote: WEB_VERSIE =
// "1.2.3" leaves 1.2.3" as rest, q is 5 and the result is 1.2.3. A marker without a closing quote
// on its line is passed over, but a value over 23 characters ends the search with an empty result.
std::string daemon_web_version(const std::string& www)
{
    std::ifstream in(www + "/app.js");
    if (!in)
        return {};
    static constexpr std::string_view MARK = "WEB_VERSIE = \"";
    std::string line;
    for (int n = 0; n < 40; n++) {
        // Lines longer than 512 bytes are read in pieces, each counting as a line.
        char buf[512];
        if (!in.getline(buf, sizeof buf)) {
            if (in.eof() || !in.fail())
                break;
            // A full buffer sets the fail state although there is more to read; until it is
            // cleared, each further getline would fail.
            in.clear();
        }
        std::string_view l(buf);
        size_t at = l.find(MARK);
        if (at == std::string_view::npos)
            continue;
        std::string_view rest = l.substr(at + MARK.size());
        size_t q = rest.find('"');
        if (q == std::string_view::npos)
            continue;
        if (q <= 23)
            return std::string(rest.substr(0, q));
        return {};
    }
    return {};
}

// Needs an open board, and must run before the first bank_present() test in daemon_main, since
// that answer decides what is started and which loop steps run.
bool daemon_check_bank()
{
    uint32_t id = reg_read(reg::ID);
    bank_set_present(id == reg::BANK_ID_ORB1);
    if (!bank_present())
        log_warn("geen registerbank (ID %08x): oude firmware, registers worden niet aangeraakt", id);
    return bank_present();
}

const std::string& daemon_web_version_text() { return web_version; }
const DaemonOptions& daemon_options() { return options; }
void daemon_reset_for_test() { sysinfo_next_ms = 0; }

int daemon_main(int argc, char** argv)
{
    if (int rc = daemon_parse_options(argc, argv, options); rc != 0)
        return rc == 1 ? 0 : rc; // 1: the help was asked for and printed
    if (const char* addr = daemon_listen_address()) {
        // A typing error must not leave the daemon listening on every address.
        in6_addr probe;
        // An in6_addr has room for either kind of address; only the return value is used, the
        // parsed bytes are dropped.
        if (inet_pton(AF_INET, addr, &probe) != 1 && inet_pton(AF_INET6, addr, &probe) != 1) {
            fprintf(stderr, "RUZO_ADRES \"%.64s\" is geen IP-adres\n", addr);
            return 1;
        }
    }
    bool fake = options.fake.has_value();
    log_open(fake);
    install_signals();
    mkdir(options.data.c_str(), 0755);
    cfg_set_data_dir(options.data);
    iio_set_fir_dir(options.fir);

    // The modules are connected before the board is opened and before any service starts, so no
    // thread started below runs ahead of the wiring.
    app_wire();

    if (board_open(fake ? options.fake->c_str() : nullptr) != 0)
        return 1;
    if (fake) {
        // The simulated board keeps its run directory inside DIR: nothing of it in the host's /tmp.
        run_dir_set(*options.fake + "/tmp");
        mkdir(run_dir().c_str(), 0700);
        // Its service files go where the board keeps them, but inside DIR: never the host's /etc.
        HostPaths paths = host_paths();
        paths.avahi_services = *options.fake + "/etc/avahi/services";
        host_set_paths(paths);
        // mkdir makes one level at a time, so the parents come first; a directory left from an
        // earlier run just makes the call fail, which does no harm.
        for (const char* d : {"/etc", "/etc/avahi", "/etc/avahi/services"})
            mkdir((*options.fake + d).c_str(), 0755);
    }
    fw_storage_init(options.fake);
    fw_set_web_root(options.www);

    daemon_check_bank();

    cfg_load();
    mem_load();
    // Must follow cfg_load, or a stored value could replace these zeros; both keys therefore start
    // at 0 on each run, and receiver_apply_all below comes after that.
    cfg_set_num(KEY_VOL_NC, 0);
    cfg_set_num(KEY_VOL_FM, 0);
    net_configure();
    hostname_configure();
    if (bank_present())
        receiver_apply_all();
    lnb_log();
    if (bank_present())
        ms_start(fake);
    ntp_start();
    vban_start();
    // DESCRIBE takes the stream format of the settings: publish it before a player can ask.
    picture_settings_apply();
    if (bank_present()) {
        stream_settings_apply();
        // The port is reported to the system information only when the server really started; a
        // failure here does not stop the daemon, and discovery_publish then leaves the RTSP port
        // out.
        if (rtsp_start(daemon_rtsp_port(), daemon_rtp_port_base(), daemon_listen_address()) == 0)
            sysinfo_set_rtsp_port(daemon_rtsp_port());
        capture_start();
        d1_workers_start();
    }

    if (bank_present())
        ipline_boot(now_ms());

    web_version = daemon_web_version(options.www);
    sysinfo_set_web_version(web_version);
    action_start();
    rest_start();
    uploads_start();
    pages_start();
    dac_pages_start();
    metrics_start();
    // Opened after the start calls for actions, REST, uploads and pages, so those have run before
    // the first request is handled in main_loop. Unlike RTSP, a web port that cannot be opened
    // ends the start-up with status 1.
    if (web_listen(options.port, options.www.c_str(), daemon_listen_address()) != 0)
        return 1;
    // The ports are fixed from here on; the host name Avahi fills in itself.
    discovery_publish({options.port, rtsp_running() ? std::optional<int>(daemon_rtsp_port()) : std::nullopt});

    log_info("ruzo (firmware %s) luistert op poort %d (www %s, data %s)%s", FIRMWARE_VERSION, options.port,
             options.www.c_str(), options.data.c_str(), fake ? " NEPBORDJE" : "");
    pin_to_cpu1();
    main_loop();
    return stop_sequence();
}
