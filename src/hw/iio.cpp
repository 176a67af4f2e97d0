// The AD936x transceiver and the XADC through their Linux IIO attribute files; on the
// simulated board the device directory is an ordinary directory of plain files.
#include "hw/iio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/notice.h"
#include "hw/board.h"
#include "hw/board_sim.h"
#include "hw/regmap.h"

namespace {

constexpr const char* DEFAULT_DEVICES_ROOT = "/sys/bus/iio/devices";
constexpr const char* DEFAULT_DEBUG_ROOT = "/sys/kernel/debug/iio";
constexpr const char* DEFAULT_FIR_DIR = "/mnt/jffs2/orb/fir";
// Upper limit of what fir_load reads from a coefficient file; anything past it is not handed to
// the driver.
constexpr size_t FIR_MAX_BYTES = 16383;
constexpr int64_t SAMPLERATE_HZ = 54000000;
constexpr int SAMPLERATE_ATTEMPTS = 4;
// This attribute sits in the debug tree, so it is reached through debug_path and not through
// iio_write_attr.
constexpr const char* RX_NUM_ATTR = "adi,1rx-1tx-mode-use-rx-num";

std::string devices_root = DEFAULT_DEVICES_ROOT;
std::string debug_root = DEFAULT_DEBUG_ROOT;
std::string ad_dir;   // "" = ad9361-phy not found
std::string xadc_dir; // "" = not found, always "" on the simulated board
std::string fir_dir = DEFAULT_FIR_DIR;
// Set by iio_use_fake_dir, cleared by iio_open_devices. While set, attribute writes may create
// files, the LO goes through lo_cache, the RX input lives in fake_rx_input, FIR loads are only
// traced and zynq_temperature is a constant.
bool fake_dir_mode = false;
int fake_rx_input = 1;
std::string fir_loaded;
double rf_bandwidth_mhz = 0;
IioHoldoffHook holdoff_hook = nullptr;

// On the simulated board the LO attribute is a plain file that tuning and tests rewrite, and
// the simulation asks for it every step. It is read again only after the directory saw a
// change (inotify, queued by the writing call itself): one read that finds nothing instead
// of an open, a read and a close. Without the watch every call reads the file.
struct LoCache {
    std::mutex lock;
    UniqueFd watch;
    // Only true while watch is open, because without events nothing would ever mark the value
    // stale.
    bool valid = false;
    int64_t hz = 0;
};
LoCache lo_cache;

void lo_cache_watch(const std::string& dir)
{
    std::lock_guard<std::mutex> g(lo_cache.lock);
    lo_cache.valid = false;
    lo_cache.watch.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Covers a file rewritten in place as well as one replaced by rename, which shows up as
    // IN_MOVED_TO.
    constexpr uint32_t CHANGES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    // With no working watch the descriptor is closed again, which makes lo_read fall back to
    // reading the file on every call.
    if (lo_cache.watch && inotify_add_watch(lo_cache.watch.get(), dir.c_str(), CHANGES) < 0)
        lo_cache.watch.reset();
}

// Caller holds lo_cache.lock. Any event makes the value stale; a directory that went away
// ends the watch, since nothing would tell of a new one.
void lo_cache_drain()
{
    // Aligned because the bytes are read in place as inotify_event records. The kernel delivers
    // whole events only, and 4096 bytes hold at least one with the longest file name.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        // The descriptor is non-blocking, so an empty queue gives -1 and ends the loop instead of
        // stalling the caller.
        ssize_t n = read(lo_cache.watch.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        lo_cache.valid = false;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // After a queue overflow events have been lost, so the watch is given up as well. The
            // value was already marked stale above, so lo_read goes back to the file.
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
                lo_cache.watch.reset();
                return;
            }
            // Records vary in length: a 16-byte header plus e->len bytes of padded name. With len
            // 16 the next one starts 32 bytes further on.
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
}

// Gives 0 for a missing, empty or non-numeric attribute, so callers cannot tell these from a
// stored 0.
int64_t lo_read_file()
{
    char buf[64];
    if (iio_read_attr("out_altvoltage0_RX_LO_frequency", buf, sizeof buf) <= 0)
        return 0;
    char* end = nullptr;
    long long hz = strtoll(buf, &end, 10);
    return end == buf ? 0 : int64_t(hz);
}

// The sample capture of "cf-ad9361-lpc"; analysis thread only.
std::string capture_dev_root = "/dev";
std::optional<std::string> capture_dir; // sysfs directory of "cf-ad9361-lpc"
// -1 matches no valid count, so the first capture always sets up the buffer.
int configured_count = -1;              // buffer length last written

// Succeeds only if one write takes the whole text, since sysfs treats each write as a complete
// value. It never creates a file, so a missing attribute is an error.
int capture_sysfs_write(const std::string& path, const char* text)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd)
        return -1;
    size_t len = strlen(text);
    return write(fd.get(), text, len) == ssize_t(len) ? 0 : -1;
}

std::string attr_path(const std::string& dir, const char* name) { return dir + "/" + name; }

// One read of at most size - 1 bytes, trailing blanks and newlines stripped.
int read_text(const std::string& path, char* buf, size_t size)
{
    if (size == 0)
        return -1;
    // The buffer is a valid empty string even when the open fails, for callers that ignore the
    // result.
    buf[0] = '\0';
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    ssize_t n = read(fd.get(), buf, size - 1);
    // An empty file and a failed read both give 0; -1 is kept for a file that cannot be opened.
    if (n <= 0)
        return 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '\t'))
        n--;
    buf[n] = '\0';
    return int(n);
}

// Falls back to dflt when the file is missing, empty or does not start with a number. Text after
// the number is ignored, so "-3.000000 dB" gives -3.
double read_num_in(const std::string& dir, const char* name, double dflt)
{
    // Without a device there is no file to read: never fall back to the root directory.
    if (dir.empty())
        return dflt;
    char buf[64];
    if (read_text(attr_path(dir, name), buf, sizeof buf) <= 0)
        return dflt;
    char* end = nullptr;
    double v = strtod(buf, &end);
    return end == buf ? dflt : v;
}

int write_text(const std::string& path, const void* data, size_t len, bool create)
{
    // The fake directory needs truncation: writing "0" over "54000000" would otherwise leave
    // "04000000". Attributes of the real driver exist already and are opened as they are.
    int flags = O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    UniqueFd fd(open(path.c_str(), flags, 0644));
    if (!fd)
        return -1;
    ssize_t n = write(fd.get(), data, len);
    return n == ssize_t(len) ? 0 : -1;
}

// "/sys/kernel/debug/iio/<device entry>/<attr>"; "" without a device.
std::string debug_path(const char* attr)
{
    if (ad_dir.empty())
        return "";
    // The debug tree uses the same entry name: for "/sys/bus/iio/devices/iio:device1" and
    // "initialize" the result is "/sys/kernel/debug/iio/iio:device1/initialize".
    size_t slash = ad_dir.find_last_of('/');
    std::string entry = slash == std::string::npos ? ad_dir : ad_dir.substr(slash + 1);
    return debug_root + "/" + entry + "/" + attr;
}

} // namespace

// The devices root counts from the next iio_find_device on; directories already found stay in use.
// The debug root counts at once, as debug_path builds its path on each call.
void iio_set_roots(const std::string& devices, const std::string& debug)
{
    devices_root = devices;
    debug_root = debug;
}

// Compares the "name" file of each entry, since device numbers are no fixed identity. The first
// match in directory order wins; an unreadable root gives nullopt.
std::optional<std::string> iio_find_device(const char* name)
{
    DIR* d = opendir(devices_root.c_str());
    if (!d)
        return std::nullopt;
    size_t want = strlen(name);
    std::optional<std::string> found;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "iio:device", 10) != 0)
            continue;
        std::string dir = devices_root + "/" + e->d_name;
        UniqueFd fd(open((dir + "/name").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            continue;
        char line[64];
        ssize_t n = read(fd.get(), line, sizeof line - 1);
        line[n > 0 ? n : 0] = '\0';
        // A longer name ("ad9361-phy2", "ad9361-phy ") is another device.
        if (strncmp(line, name, want) == 0 && (line[want] == '\n' || line[want] == '\0')) {
            found = dir;
            break;
        }
    }
    closedir(d);
    return found;
}

// Only the transceiver decides the result. A missing XADC just leaves zynq_temperature without a
// reading.
int iio_open_devices()
{
    fake_dir_mode = false;
    auto ad = iio_find_device("ad9361-phy");
    auto xadc = iio_find_device("xadc");
    ad_dir = ad.value_or("");
    xadc_dir = xadc.value_or("");
    return ad ? 0 : -1;
}

// The directory should exist by now: the watch is placed here, and if that fails every LO read
// opens the file.
void iio_use_fake_dir(const std::string& dir)
{
    fake_dir_mode = true;
    ad_dir = dir;
    xadc_dir.clear();
    fake_rx_input = 1;
    lo_cache_watch(dir);
}

const std::string& iio_device_dir() { return ad_dir; }
const std::string& iio_xadc_dir() { return xadc_dir; }

void iio_set_fir_dir(const std::string& dir) { fir_dir = dir; }
const std::string& iio_fir_dir() { return fir_dir; }

int iio_write_attr(const char* name, const char* text)
{
    if (ad_dir.empty())
        return -1;
    // Traced before the write, so the trace also shows writes that then fail, but none when there
    // is no device.
    board_trace_iio(name, text);
    return write_text(attr_path(ad_dir, name), text, strlen(text), fake_dir_mode);
}

int iio_write_attr_fmt(const char* name, const char* fmt, ...)
{
    // Longer results are cut to 127 characters before they are written.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return iio_write_attr(name, text);
}

int iio_read_attr(const char* name, char* buf, size_t size)
{
    if (ad_dir.empty()) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    return read_text(attr_path(ad_dir, name), buf, size);
}

double iio_read_num(const char* name, double dflt) { return read_num_in(ad_dir, name, dflt); }

int64_t lo_read()
{
    // On real hardware every call asks the driver; the cache and its lock serve the fake directory
    // only.
    if (!fake_dir_mode)
        return lo_read_file();
    std::lock_guard<std::mutex> g(lo_cache.lock);
    // Draining comes before the file read. A change made before this call is therefore noticed
    // now, and one that lands during the read leaves an event that makes the value stale on the
    // next call.
    if (lo_cache.watch)
        lo_cache_drain();
    if (!lo_cache.valid) {
        lo_cache.hz = lo_read_file();
        lo_cache.valid = lo_cache.watch.valid();
    }
    return lo_cache.hz;
}

// Needs no call into the cache: on the simulated board the write itself queues the event that
// lo_read picks up.
int lo_write(int64_t hz) { return iio_write_attr_fmt("out_altvoltage0_RX_LO_frequency", "%lld", (long long)hz); }

int fir_load(const char* attr, const char* path)
{
    // The trace names the coefficient file; the simulated board loads nothing.
    board_trace_iio(attr, path);
    if (fake_dir_mode)
        return 0;
    UniqueFd in(open(path, O_RDONLY | O_CLOEXEC));
    if (!in)
        return -1;
    std::vector<char> data(FIR_MAX_BYTES);
    size_t len = 0;
    // A single read may return less than the file holds, so reading goes on until the end or a
    // full buffer.
    while (len < data.size()) {
        ssize_t n = read(in.get(), data.data() + len, data.size() - len);
        if (n <= 0)
            break;
        len += size_t(n);
    }
    if (ad_dir.empty())
        return -1;
    // The driver parses the whole configuration from one write.
    return write_text(attr_path(ad_dir, attr), data.data(), len, false);
}

void ad_fir_select(const char* name)
{
    // Manual mode comes first, because a fixed gain only holds while automatic gain control is
    // off.
    iio_write_attr("in_voltage0_gain_control_mode", "manual");
    iio_write_attr("in_voltage0_hardwaregain", "-3");
    // The filter is switched off while its coefficients are replaced.
    iio_write_attr("in_voltage_filter_fir_en", "0");
    char path[512];
    snprintf(path, sizeof path, "%s/rx_%s.ftr", fir_dir.c_str(), name);
    if (fir_load("filter_fir_config", path) != 0)
        notice(true, "Loading the AD936x FIR %s MHz failed (%s)", name, path);
    // Re-enabled even after a failed load, so the previous coefficients stay in use.
    iio_write_attr("in_voltage_filter_fir_en", "1");
    sleep_ms(100);
}

// Writes rate and bandwidth, reads the rate back and repeats until it fits. There is no result: a
// final failure shows only in the log.
void ad_set_samplerate()
{
    for (int attempt = 1; attempt <= SAMPLERATE_ATTEMPTS; attempt++) {
        iio_write_attr("out_voltage_sampling_frequency", "54000000");
        iio_write_attr("out_voltage_rf_bandwidth", "30000000");
        // An unreadable attribute yields the nominal rate and so counts as success, without
        // further attempts.
        double read_hz = iio_read_num("in_voltage_sampling_frequency", double(SAMPLERATE_HZ));
        // Converting NaN or a huge double to an integer is undefined, so such values become 0,
        // which fails the range check and leads to another attempt.
        auto rate = std::isfinite(read_hz) && std::fabs(read_hz) < 1e15 ? int64_t(read_hz) : 0;
        // Accepts 53999001 to 54000999 Hz, so a readback of 53999999 passes.
        if (rate >= SAMPLERATE_HZ - 999 && rate <= SAMPLERATE_HZ + 999) {
            if (attempt > 1)
                log_info("samplerate 54 MS/s na %d pogingen", attempt);
            return;
        }
    }
    log_warn("samplerate na 4 pogingen niet op 54 MS/s");
}

const std::string& ad_fir_loaded() { return fir_loaded; }
// Keeps at most the first three characters. This is bookkeeping only; ad_fir_select neither reads
// nor updates it.
void ad_fir_set_loaded(const std::string& name) { fir_loaded = name.substr(0, 3); }
double ad_rf_bandwidth_mhz() { return rf_bandwidth_mhz; }
// Remembers the value without writing it to the transceiver.
void ad_set_rf_bandwidth_mhz(double mhz) { rf_bandwidth_mhz = mhz; }

// Returns 1 or 2, or 0 when the attribute is missing or holds something else; rf_input_apply takes
// 0 to mean there is no choice.
int rx_input_get()
{
    if (fake_dir_mode)
        return fake_rx_input;
    std::string path = debug_path(RX_NUM_ATTR);
    if (path.empty())
        return 0;
    char buf[16];
    if (read_text(path, buf, sizeof buf) <= 0)
        return 0;
    if (strcmp(buf, "1") == 0)
        return 1;
    if (strcmp(buf, "2") == 0)
        return 2;
    return 0;
}

int rx_input_set(int n)
{
    const char* text = n == 2 ? "2" : "1";
    if (fake_dir_mode) {
        // Traced as the driver would be asked; the simulated board keeps the input in memory.
        board_trace_iio(RX_NUM_ATTR, text);
        board_trace_iio("initialize", "1");
        fake_rx_input = n;
        return 0;
    }
    std::string num = debug_path(RX_NUM_ATTR);
    std::string init = debug_path("initialize");
    // Both paths depend on the same device directory, so this one check covers init too.
    if (num.empty())
        return -1;
    board_trace_iio(RX_NUM_ATTR, text);
    if (write_text(num, text, 1, false) != 0)
        return -1;
    // The driver only takes the new input on re-initialisation.
    board_trace_iio("initialize", "1");
    if (write_text(init, "1", 1, false) != 0)
        return -1;
    return 0;
}

void iio_set_holdoff_hook(IioHoldoffHook start) { holdoff_hook = start; }

// Blocks for at least 60 ms. The resync strobe and the hold-off hook follow only a successful
// switch, after the transceiver has been re-initialised.
void rf_input_switch(int n)
{
    // Capture off first: the FPGA would otherwise store pictures torn by the re-initialisation.
    if (bank_present())
        reg_write(reg::PICPROC, 0);
    sleep_ms(60);
    if (rx_input_set(n) != 0) {
        notice(true, "Switching to RF IN %d failed", n);
        return;
    }
    log_info("RF IN %d", n);
    if (bank_present())
        reg_write(reg::STROBE, reg::STROBE_RESYNC);
    if (holdoff_hook)
        holdoff_hook();
}

// Switches only when the input really differs, because every switch re-initialises the
// transceiver. Any wanted value other than 2 means input 1, and then an unknown current input (0)
// is left alone without a notice.
void rf_input_apply(int wanted)
{
    int now_in = rx_input_get();
    if (wanted == 2) {
        if (now_in == 2)
            return;
        if (now_in == 0) {
            notice(true, "RF IN 2 is not available: the AD936x driver does not offer the choice");
            return;
        }
        rf_input_switch(2);
    } else if (now_in > 1) {
        rf_input_switch(1);
    }
}

double zynq_temperature()
{
    if (fake_dir_mode)
        return 46.0;
    if (xadc_dir.empty())
        return NAN;
    double raw = read_num_in(xadc_dir, "in_temp0_raw", NAN);
    double offset = read_num_in(xadc_dir, "in_temp0_offset", NAN);
    double scale = read_num_in(xadc_dir, "in_temp0_scale", NAN);
    if (std::isnan(raw) || std::isnan(offset) || std::isnan(scale))
        return NAN;
    // IIO scales to millidegrees, hence the division. With raw 2600, offset -2219 and scale 123.04
    // this is 381 * 123.04 / 1000, about 46.9 degrees.
    return (raw + offset) * scale / 1000.0;
}

// A missing reading stays NAN through the division.
double ad936x_temperature() { return iio_read_num("in_temp0_input", NAN) / 1000.0; }

// ---- sample capture ----

void iio_capture_set_dev_root(const std::string& dir) { capture_dev_root = dir; }

// Returns the number of sample pairs stored, which can be below count or even 0 when data stops
// coming; -1 means the capture could not start. samples must hold 2 x count values. On real
// hardware the mode only decides whether the words are sign-extended at the end.
int iio_capture(int16_t* samples, int count, int mode)
{
    if (!samples || count <= 0 || mode < 0 || mode > 2)
        return -1;
    if (fake_board())
        return board_sim_capture(mode, samples, count);

    // The driver may appear after start-up; look again until it is there.
    if (!capture_dir)
        capture_dir = iio_find_device("cf-ad9361-lpc");
    if (!capture_dir)
        return -1;
    const std::string& dir = *capture_dir;
    // The character device shares the entry name, so ".../iio:device3" becomes "/dev/iio:device3".
    std::string dev = capture_dev_root + "/" + dir.substr(dir.find_last_of('/') + 1);
    // Non-blocking, so that the waiting happens in poll, which has a time limit.
    UniqueFd fd(open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return -1;
    if (count != configured_count) {
        // The scan elements and the length can only change while the buffer is off.
        capture_sysfs_write(dir + "/buffer/enable", "0");
        char text[16];
        snprintf(text, sizeof text, "%d", count);
        if (capture_sysfs_write(dir + "/scan_elements/in_voltage0_en", "1") != 0 ||
            capture_sysfs_write(dir + "/scan_elements/in_voltage1_en", "1") != 0 ||
            capture_sysfs_write(dir + "/buffer/length", text) != 0)
            return -1;
        // Recorded only after all three writes succeeded, so a failed set-up is tried again on the
        // next call.
        configured_count = count;
    }
    if (capture_sysfs_write(dir + "/buffer/enable", "1") != 0)
        return -1;

    uint8_t* p = reinterpret_cast<uint8_t*>(samples);
    // Two enabled channels of 16 bits each make 4 bytes per pair.
    const size_t want = size_t(count) * 4;
    size_t got = 0;
    while (got < want) {
        pollfd pfd{fd.get(), POLLIN, 0};
        // The 500 ms limit applies to each wait, not to the whole capture; data that keeps
        // trickling in extends it.
        int r = poll(&pfd, 1, 500);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        ssize_t n = read(fd.get(), p + got, want - got);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            // poll reported data but none was there yet; the short pause keeps the loop from
            // spinning.
            usleep(500);
        } else {
            break;
        }
    }
    // Runs however the loop ended, so the next call finds the buffer off and can change its
    // length.
    capture_sysfs_write(dir + "/buffer/enable", "0");
    fd.reset();
    // Bytes of an unfinished pair are dropped: 4098 bytes give 1024 pairs.
    int samples_read = int(got / 4);
    // Moves bit 11 into the sign position and shifts back arithmetically: 0x0FFF becomes 0xFFF0
    // and then -1, while 0x07FF stays 2047.
    if (mode == 0)
        for (int i = 0; i < 2 * samples_read; i++)
            samples[i] = int16_t(int16_t(uint16_t(samples[i]) << 4) >> 4); // 12-bit converter words
    return samples_read;
}

void iio_reset_for_test()
{
    devices_root = DEFAULT_DEVICES_ROOT;
    debug_root = DEFAULT_DEBUG_ROOT;
    ad_dir.clear();
    xadc_dir.clear();
    fir_dir = DEFAULT_FIR_DIR;
    fake_dir_mode = false;
    fake_rx_input = 1;
    {
        // The lock covers the LO cache only; the other variables here are reset without one.
        std::lock_guard<std::mutex> g(lo_cache.lock);
        lo_cache.watch.reset();
        lo_cache.valid = false;
    }
    fir_loaded.clear();
    rf_bandwidth_mhz = 0;
    holdoff_hook = nullptr;
    capture_dev_root = "/dev";
    capture_dir.reset();
    configured_count = -1;
}
