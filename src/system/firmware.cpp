// Board firmware update: the index check, the package download and its installation, the
// restore of the kept copy and the removal, each one polled background shell job.
#include "system/firmware.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/notice.h"
#include "core/rundir.h"
#include "core/version.h"
#include "system/host.h"
#include "system/system_keys.h"

namespace {

// Runs board and controller updates as background shell scripts, one at a time, all sharing the
// state in st. A request is refused while a job runs; otherwise it writes a script, spawns it and
// sets the job state. fw_step must then be called repeatedly: it polls the child and passes the
// exit status to step_ended_ok or step_ended_bad, which read what the script left in the work
// directory and report the outcome. A successful check has to come before an install or a
// controller download, because those work from the index it stored. A finished package download
// starts the installation by itself.
enum FwState { IDLE = 0, CHECKING, DOWNLOADING, INSTALLING, RESTORING, REMOVING, CTRL_DOWNLOADING };
// CTRL_DOWNLOADING has to stay the last enumerator, since its value plus one is taken as the
// number of states.
static_assert(std::size(FW_JOB_NAMES) == CTRL_DOWNLOADING + 1, "a name for every job state");

constexpr size_t MESSAGE_MAX = 599;
constexpr size_t RESULT_MAX = 299;
constexpr size_t SERVER_TEXT_MAX = 2000;
// Used both as the fetch cap and as the read limit, so an index the fetch let through is not read
// cut off.
constexpr size_t INDEX_MAX = 65535;
constexpr size_t CTRL_INDEX_MAX = 32767;
constexpr size_t CTRL_IMAGE_MAX = 1376256;
constexpr size_t URL_MAX = 900;
// An announced size above this counts as unknown; the bound also keeps the cast to int64_t and the
// size * 100 of the progress in range.
constexpr double SIZE_MAX_ANNOUNCED = 1099511627776.0;     // 2^40 bytes
constexpr int64_t PACKAGE_HARD_CAP = 256ll << 20;            // when "grootte" is unknown
constexpr int64_t PACKAGE_MARGIN = 1ll << 20;                // beyond "grootte"
constexpr int64_t UNPACKED_CAP = 512ll << 20;
constexpr int64_t PROGRESS_EVERY_MS = 300;
// wget's -T only limits a silent connection; a server that drips keeps it alive, so every
// fetch job also ends at a total deadline: the check with its two indexes, and a package.
constexpr int64_t INDEX_DEADLINE_MS = 30 * 1000;
constexpr int64_t PACKAGE_DEADLINE_MS = 10 * 60 * 1000;

// sd and jffs2 are plain directory paths, quoted where a script uses them; mount and umount are
// ready shell fragments pasted in as they are. All four are empty until fw_storage_init.
struct Storage {
    std::string sd, jffs2, mount, umount;
};

struct State {
    int state = IDLE;
    pid_t pid = 0;
    // index is kept only when the server's version is newer than the board's, and an install works
    // from it. server holds the texts of a valid index, newer or not. ctrl_index is the
    // controller's and is judged separately.
    JsonPtr index, ctrl_index, server;
    bool checked = false, bad = false, removed = false;
    int progress = 0;
    std::string message;
    // The announced package size in bytes; 0 means unknown, and then no download progress is
    // reckoned.
    int64_t expected = 0;
    int64_t next_report = 0;
    int64_t deadline = 0; // of a fetch job; 0 for the others
    std::string previous; // "" = not known
};

Storage storage;
State st;
// Read only for the web version noted with the backup; the installed pages go below storage.jffs2.
std::string web_root_dir = "/mnt/jffs2/www";
FwControllerSink controller;
SystemTextSender sender = nullptr;

std::string work_dir() { return run_dir() + "/fw"; }
std::string work_file(const char* name) { return work_dir() + "/" + name; }

// The work directory holds what the scripts run on: made fresh by the daemon, 0700, ours,
// and no link, so nobody else can put a package or a checksum list in it.
int work_dir_ready(bool fresh)
{
    std::error_code ec;
    std::string w = work_dir();
    // The check asks for a fresh directory, so an index left by an earlier check cannot pass for
    // its own; the other jobs reuse what is there.
    if (fresh)
        std::filesystem::remove_all(w, ec); // removes a link itself, never its target
    // An existing entry is accepted here because the lstat below decides whether it is usable.
    if (mkdir(w.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    struct stat s{};
    // lstat and not stat: a link under this name is refused even when it leads to a directory of
    // ours.
    if (lstat(w.c_str(), &s) != 0 || !S_ISDIR(s.st_mode) || s.st_uid != geteuid())
        return -1;
    // Any group or other bit counts: mode 0755 & 077 leaves 055, so the directory is set back to
    // 0700.
    if ((s.st_mode & 077) != 0 && chmod(w.c_str(), 0700) != 0)
        return -1;
    return 0;
}

std::string base_url()
{
    // File names are appended directly to this text, hence the closing slash. An empty setting
    // becomes "/", which fw_url_allowed refuses.
    std::string url = cfg_str(KEY_FW_URL);
    if (url.size() < 255 && (url.empty() || url.back() != '/'))
        url += '/';
    return url;
}

std::string member_text(const cJSON* o, const char* name)
{
    // cJSON returns null for a null object or a missing member and cJSON_IsString(null) is false,
    // so an absent index simply gives an empty text.
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) ? host_text(v->valuestring, SERVER_TEXT_MAX) : std::string();
}

bool odd_name(const std::string& name)
{
    // The name is appended to the base URL and must stay a single file there: "fw-1.2.tar.gz"
    // passes, "a/b" and "a..b" do not.
    return name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos;
}

// A SHA-256 as sha256sum prints it: exactly 64 lower-case hexadecimal digits.
bool valid_sha256(const cJSON* v)
{
    // The scripts compare this digest as text with the output of sha256sum, so upper-case digits
    // could not match and are refused up front.
    if (!cJSON_IsString(v) || strlen(v->valuestring) != 64)
        return false;
    for (const char* p = v->valuestring; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// Nothing when "versie" is missing or no string, or when version_order cannot order it.
std::optional<long> version_of(const cJSON* o)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, "versie");
    return cJSON_IsString(v) ? version_order(v->valuestring) : std::nullopt;
}

void send_status() { fw_status_send(std::nullopt); }

// Ends a job, or reports a request that failed before its job began. The state becomes IDLE before
// send_status, so the status sent already reads as not busy. The index is left alone, so after a
// failed download the install can be asked for again without a new check.
void finish(bool bad, const std::string& msg)
{
    st.message = host_text(msg, MESSAGE_MAX);
    st.bad = bad;
    st.state = IDLE;
    st.pid = 0;
    if (bad)
        st.progress = 0;
    if (bad)
        log_warn("fw: %s", st.message.c_str());
    else
        log_info("fw: %s", st.message.c_str());
    // The text can hold server strings, so it goes through "%s" and a percent sign in it is not
    // read as a format.
    notice(bad, "%s", st.message.c_str());
    send_status();
}

// The controller's counterpart of finish: it reports through a notice and the controller sink and
// leaves the board's message and bad flag as they were.
void ctrl_failure(const std::string& text)
{
    std::string t = host_text(text, MESSAGE_MAX);
    log_warn("fw: %s", t.c_str());
    st.state = IDLE;
    st.pid = 0;
    notice(true, "%s", t.c_str());
    if (controller.set_status)
        controller.set_status(5, t);
}

// Also sends a notice when a job runs, so it belongs at the start of a request; fw_job_state is
// the quiet query.
bool busy()
{
    if (st.state == IDLE)
        return false;
    notice(true, "Firmware: busy, try again later");
    return true;
}

// Every download goes through this shell function: the file never grows past its cap (the
// pipe is cut one byte beyond it) and wget keeps its certificate check.
std::string fetch_function()
{
    // Arguments are file, cap, timeout and URL. The pipe's exit status is that of head, so a
    // failing wget leaves the marker "$1.fout" instead. The size is tested before the marker,
    // because cutting the pipe makes wget fail too. With a cap of 100, head passes at most 101
    // bytes: a file of 100 is kept, one of 101 is refused with 3. step_ended_bad looks for the
    // words "larger than allowed".
    return "fetch() { rm -f \"$1\" \"$1.fout\"; { wget -q -T \"$3\" -O - -- \"$4\" || echo x > \"$1.fout\"; } | "
           "head -c $(($2 + 1)) > \"$1\"; "
           "if [ \"$(wc -c < \"$1\")\" -gt \"$2\" ]; then rm -f \"$1\" \"$1.fout\"; echo \"FOUT: $1 is larger than "
           "allowed\"; return 3; fi; "
           "if [ -f \"$1.fout\" ]; then rm -f \"$1\" \"$1.fout\"; return 1; fi; }\n";
}

// On failure st is left untouched. On success the caller still has to set the job state.
int start(const std::string& script)
{
    pid_t pid = host_spawn(script);
    if (pid <= 0)
        return -1;
    st.pid = pid;
    // Cleared for each job, so fetch jobs set their deadline after this call. An installation,
    // rollback or removal keeps 0, and fw_step does not kill it halfway through its writing.
    st.deadline = 0;
    return 0;
}

// The result of a script: the text after "FOUT: " of its first failure line, else its last
// non-empty line; empty when there is no log.
std::string result_line()
{
    std::ifstream in(work_file("log"));
    std::string line, last;
    while (std::getline(in, line)) {
        // The first failure line wins, since later output may only follow from it: "FOUT: package
        // incomplete" gives "package incomplete".
        if (line.rfind("FOUT: ", 0) == 0)
            return host_text(line.substr(6), RESULT_MAX);
        if (!line.empty())
            last = line;
    }
    return host_text(last, RESULT_MAX);
}

// A longer file is cut at max without a sign; a missing one gives nothing and an empty one an
// empty text.
std::optional<std::string> read_small(const std::string& path, size_t max)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string s(max, '\0');
    in.read(s.data(), std::streamsize(max));
    s.resize(size_t(in.gcount()));
    return s;
}

// The controller index is optional: without the file ctrl_index just stays empty, and an invalid
// one is only logged.
void read_controller_index()
{
    st.ctrl_index.reset();
    auto text = read_small(work_file("controller.json"), CTRL_INDEX_MAX);
    if (!text)
        return;
    JsonPtr j(cJSON_Parse(text->c_str()));
    // These lookups may run before the object check below, as cJSON accepts the null of a failed
    // parse.
    const cJSON* bin = cJSON_GetObjectItemCaseSensitive(j.get(), "bin");
    const cJSON* product = cJSON_GetObjectItemCaseSensitive(j.get(), "product");
    // ctrl_fw_download relies on these checks: bin goes into its URL and sha256 into its script.
    if (!cJSON_IsObject(j.get()) || !cJSON_IsString(product) || strcmp(product->valuestring, "orb-rx-controller") != 0 ||
        !version_of(j.get()) || !cJSON_IsString(bin) || odd_name(bin->valuestring) ||
        !valid_sha256(cJSON_GetObjectItemCaseSensitive(j.get(), "sha256"))) {
        log_warn("fw: controller.json is not valid");
        return;
    }
    st.ctrl_index = std::move(j);
}

void read_index()
{
    auto text = read_small(work_file("index.json"), INDEX_MAX);
    // A missing file and a text that does not parse both leave j null and end in the same refusal
    // below.
    JsonPtr j(text ? cJSON_Parse(text->c_str()) : nullptr);
    const cJSON* product = cJSON_GetObjectItemCaseSensitive(j.get(), "product");
    std::optional<long> order = version_of(j.get());
    if (!cJSON_IsObject(j.get()) || !cJSON_IsString(product) || strcmp(product->valuestring, "orb-rx") != 0 || !order ||
        !valid_sha256(cJSON_GetObjectItemCaseSensitive(j.get(), "sha256"))) {
        finish(true, "Firmware: index.json is not valid");
        return;
    }
    st.checked = true;
    st.server.reset(cJSON_CreateObject());
    for (const char* m : {"versie", "web", "datum", "notities"})
        cJSON_AddStringToObject(st.server.get(), m, member_text(j.get(), m).c_str());
    std::string versie = member_text(j.get(), "versie");
    // An equal version is not newer: the index then stays empty and fw_install answers that a
    // check is needed. The dereference relies on FIRMWARE_VERSION being a text version_order can
    // read.
    if (*order > *version_order(FIRMWARE_VERSION)) {
        // versie was copied out above, because this move leaves j empty.
        st.index = std::move(j);
        finish(false, "Firmware " + versie + " available (board " + FIRMWARE_VERSION + ")");
    } else {
        finish(false, "Firmware: no newer version (server " + versie + ", board " + FIRMWARE_VERSION + ")");
    }
}

// Member names may hold no blank, newline, glob character or control byte. "tar -t" shows a
// newline or control byte as a backslash escape (GNU tar) or raw (busybox, where a newline
// splits the name over two lines), so the listing also refuses the backslash, and the
// unpacked names are looked at once more before anything leaves "x".
constexpr const char* LISTED_NAME_REFUSED = "[][*?\\[:space:][:cntrl:]]";
// find's -name sees only the last part of a path, which is enough because find visits the
// directories on the way too.
constexpr const char* UNPACKED_NAME_REFUSED =
    "\\( -name '*[[:space:][:cntrl:]]*' -o -name '*\\**' -o -name '*\\?*' -o -name '*\\[*' -o -name '*\\]*' \\)";
constexpr const char* REFUSED_NAMES = "echo 'FOUT: package holds names or entries that are not allowed'; exit 7";

// Copies every file below the current directory to the same place under $J, each through a
// ".new" copy and a rename. The names travel NUL-separated and always quoted, so none is
// split or expanded; "./" stays on the source so a name never reads as an option.
std::string copy_tree_into_j()
{
    // "./orb/ruzo" becomes f=orb/ruzo: "$J/orb" is made, the copy is written as ruzo.new and then
    // renamed. "autorun.sh" has no slash and skips the mkdir. The inner set -e makes one failed
    // copy fail xargs, and with it the script that calls this.
    return "find . -type f -print0 | J=\"$J\" xargs -0 sh -c 'set -e; for p do f=${p#./}; case $f in */*) "
           "mkdir -p \"$J/${f%/*}\";; esac; cp \"$p\" \"$J/$f.new\"; mv \"$J/$f.new\" \"$J/$f\"; done' sh\n";
}

// The installation. Before "trap" nothing on the card or in jffs2 has changed; the archive
// is listed before it is unpacked, so no name leaves "x" and no link or device is made.
std::string install_script()
{
    std::string sha = host_quote(member_text(st.index.get(), "sha256"));
    std::string s;
    // All output goes to the log, where result_line looks for the outcome; set -e ends the script
    // at the first command that fails unhandled.
    s += "exec >" + host_quote(work_file("log")) + " 2>&1; set -e; cd " + host_quote(work_dir()) + "\n";
    // The archive is compared with the digest from the index before anything parses it.
    s += "[ \"$(sha256sum pakket.tar.gz | cut -d' ' -f1)\" = " + sha +
         " ] || { echo 'FOUT: package checksum wrong'; exit 2; }\n";
    // The long listing gives the entry type and size, the plain one below the bare names; the
    // tests need both.
    s += "gzip -dc pakket.tar.gz | tar -tvf - > lijst || { echo 'FOUT: package unreadable'; exit 7; }\n";
    s += "gzip -dc pakket.tar.gz | tar -tf - > namen\n";
    // The first column must be "-" or "d", which leaves out links and devices. An absolute path or
    // a ".." part is refused: "a/../b" fails, while "a..b" passes this test.
    s += "if grep -q -v '^[-d]' lijst || grep -q -E '^/|(^|/)\\.\\.(/|$)' namen || LC_ALL=C grep -q " +
         host_quote(LISTED_NAME_REFUSED) + " namen; then " + REFUSED_NAMES + "; fi\n";
    // Column 3 of the long listing is the size. The sum is taken before unpacking, since a small
    // archive can grow far beyond its own size.
    s += "[ \"$(awk '{s += $3} END {printf \"%d\", s}' lijst)\" -le " + std::to_string(UNPACKED_CAP) +
         " ] || { echo 'FOUT: package too large when unpacked'; exit 8; }\n";
    // x may be left from an earlier attempt, and its old files would otherwise be installed along
    // with the new ones.
    s += "rm -rf x; mkdir x; gzip -dc pakket.tar.gz | tar -xf - -C x; cd x\n";
    s += std::string("if [ -n \"$(LC_ALL=C find . ") + UNPACKED_NAME_REFUSED + " -print | head -c 1)\" ]; then " +
         REFUSED_NAMES + "; fi\n";
    // Run inside x, because the names in sha256.txt are relative to the package root.
    s += "sha256sum -c sha256.txt >/dev/null || { echo 'FOUT: file checksum wrong'; exit 3; }\n";
    s += "[ -f sd/BOOT.bin ] && [ -f jffs2/orb/ruzo ] || { echo 'FOUT: package incomplete'; exit 4; }\n";
    s += "S=" + host_quote(storage.sd) + "; J=" + host_quote(storage.jffs2) + "; W=" + host_quote(web_root_dir) + "\n";
    // Files are copied one by one beside the old one and then renamed, so the room reckoned with
    // is that of the largest file in kB plus 16. A largest file of 3145728 bytes gives 3072 + 16 =
    // 3088.
    s += "groot=$(find jffs2 -type f -exec wc -c {} \\; | sort -n | tail -1 | awk '{print int($1/1024)+16}')\n";
    s += "mkdir -p \"$J\"; vrij=$(df -k \"$J\" | tail -1 | awk '{print $4}')\n";
    s += "[ \"$vrij\" -gt \"$groot\" ] || { echo \"FOUT: not enough room on jffs2 ($vrij kB free, $groot kB needed)\"; "
         "exit 5; }\n";
    s += storage.mount + " || { echo 'FOUT: cannot mount the SD card'; exit 6; }\n";
    // From here a command failing under set -e ends the script with code 10 and this text, which
    // step_ended_bad reports as an incomplete installation.
    s += "trap 'echo FOUT: copying failed, the installation is incomplete: use Revert; exit 10' EXIT\n";
    // The backup is built as vorige.new, so the previous one stays whole until the new one is
    // finished.
    s += "rm -rf \"$S/vorige.new\"; mkdir -p \"$S/vorige.new\"\n";
    s += "for f in BOOT.bin devicetree.dtb bouwinfo.txt orb-sw.tar.gz uramdisk.image.gz; do if [ -f \"$S/$f\" ]; then "
         "cp \"$S/$f\" \"$S/vorige.new/\"; fi; done\n";
    // Only existing names are collected, as tar fails on a missing one. l is used unquoted below
    // so that it splits into separate names.
    s += "l=; for f in orb/ruzo orb/ruzo.gz orb/fir www autorun.sh; do if [ -e \"$J/$f\" ]; then l=\"$l $f\"; fi; done\n";
    s += "(cd \"$J\" && tar -cf - $l | gzip > \"$S/vorige.new/jffs2.tar.gz\") || true\n";
    // Cutting at the quotes turns WEB_VERSIE = "1.2" into 1.2; without app.js the version stays
    // empty and the installation goes on.
    s += "web=$(grep -o 'WEB_VERSIE = \"[^\"]*\"' \"$W/app.js\" 2>/dev/null | cut -d'\"' -f2) || true\n";
    // fw_previous_version reads this line back, for example "1.4 (web 1.2)".
    s += "echo \"" + std::string(FIRMWARE_VERSION) + " (web $web)\" > \"$S/vorige.new/versie.txt\"\n";
    // The first sync puts the new backup on the card before the old one is deleted.
    s += "sync; rm -rf \"$S/vorige\"; mv \"$S/vorige.new\" \"$S/vorige\"\n";
    // sd/ must hold plain files only: cp without -r fails on a directory, and the job then ends
    // with code 10.
    s += "for p in sd/*; do f=${p#sd/}; cp \"$p\" \"$S/$f.new\"; mv \"$S/$f.new\" \"$S/$f\"; done; sync\n";
    s += "cd jffs2; " + copy_tree_into_j();
    s += "chmod 755 \"$J/orb/ruzo\"; if [ -f \"$J/autorun.sh\" ]; then chmod 755 \"$J/autorun.sh\"; fi; sync\n";
    // Lifted before the unmount, so that a card that stays busy gives code 11 and not the 10 of a
    // failed copy.
    s += "trap - EXIT\n";
    s += storage.umount + " || { echo 'FOUT: installed, but the SD card could not be unmounted'; exit 11; }\n";
    // step_ended_ok accepts the installation only with this as the last line of the log.
    s += "echo OK\n";
    return s;
}

// An installation or rollback changes the kept version and the installed files, so what was cached
// about them has to be read again.
void clear_caches()
{
    st.previous.clear();
    sysinfo_invalidate();
}

void step_ended_ok()
{
    switch (st.state) {
    case CHECKING:
        // Read first, because read_index ends in finish, whose status message already carries the
        // controller's versions.
        read_controller_index();
        read_index();
        break;
    case DOWNLOADING:
        // The installation is a second process: start replaces the pid of the ended download, and
        // fw_step goes on polling the new one.
        if (start(install_script()) != 0) {
            finish(true, "Firmware: cannot start the installation");
            return;
        }
        st.message = "Checking and installing …";
        st.progress = 100;
        st.state = INSTALLING;
        send_status();
        break;
    case INSTALLING: {
        // Exit status 0 is not enough; the log must also end in OK and hold no failure line.
        std::string r = result_line();
        if (r != "OK") {
            finish(true, "Firmware: installation stopped, nothing was changed: " + r);
            return;
        }
        std::string versie = member_text(st.index.get(), "versie").substr(0, 31);
        st.index.reset();
        clear_caches();
        // fw_status looks for the word "installed" in this message to show the progress as 100.
        finish(false, "Firmware " + versie + " installed. Restart to activate.");
        break;
    }
    case RESTORING: {
        std::string r = result_line();
        if (r == "OK") {
            clear_caches();
            finish(false, "Previous version restored. Restart to activate.");
        } else {
            finish(true, "Firmware: restoring failed: " + r);
        }
        break;
    }
    case REMOVING: {
        std::string r = result_line();
        if (r == "OK") {
            st.removed = true;
            finish(false, "ORB files removed from jffs2. Power down and remove your SD card now!");
        } else {
            finish(true, "Firmware: removing failed: " + r);
        }
        break;
    }
    case CTRL_DOWNLOADING: {
        auto image = read_small(work_file("ctrl.bin"), CTRL_IMAGE_MAX);
        // The image is in memory by now, so the file can go whatever the outcome.
        unlink(work_file("ctrl.bin").c_str());
        if (!image || image->empty()) {
            ctrl_failure("Controller: cannot read the downloaded file");
            return;
        }
        // A returned text is the reason for a refusal, and nothing means the image was taken. The
        // bytes belong to image and are gone at the end of this block.
        std::optional<std::string> refusal =
            controller.fw_start ? controller.fw_start(reinterpret_cast<const uint8_t*>(image->data()), image->size(), false)
                                : std::optional<std::string>("no controller update");
        if (refusal) {
            ctrl_failure("Controller: " + *refusal);
            return;
        }
        // No finish here: the board's own message and flags do not change for a controller
        // download.
        st.state = IDLE;
        st.pid = 0;
        break;
    }
    default:
        break;
    }
}

void step_ended_bad(int status)
{
    bool exited = WIFEXITED(status);
    // -1 stands for a job ended by a signal, or one whose status waitpid did not give.
    int code = exited ? WEXITSTATUS(status) : -1;
    switch (st.state) {
    case CHECKING:
        // The controller index is fetched first and may have arrived although the board's index
        // did not, so it is still taken.
        read_controller_index();
        st.checked = false;
        finish(true, "Firmware: could not read " + base_url() + "index.json");
        break;
    case DOWNLOADING: {
        std::string r = result_line();
        finish(true, r.find("larger than allowed") != std::string::npos ? "Firmware: package larger than announced"
                                                                          : "Firmware: download failed");
        break;
    }
    case INSTALLING: {
        std::string r = result_line();
        std::string versie = member_text(st.index.get(), "versie").substr(0, 31);
        // Some files may already be replaced, so the caches are dropped; the index stays, so the
        // installation can be tried again.
        if (code == 10) {
            clear_caches();
            finish(true, "Firmware: " + r);
        } else if (code == 11) {
            // Every file is in place; only the card stayed mounted.
            st.index.reset();
            clear_caches();
            finish(false, "Firmware " + versie + " installed, but the SD card could not be unmounted. Restart to activate.");
        } else {
            finish(true, "Firmware: installation stopped, nothing was changed: " + r);
        }
        break;
    }
    case RESTORING:
        finish(true, "Firmware: restoring failed: " + result_line());
        break;
    case REMOVING:
        finish(true, "Firmware: removing failed: " + result_line());
        break;
    case CTRL_DOWNLOADING:
        unlink(work_file("ctrl.bin").c_str());
        ctrl_failure("Controller: download failed or checksum wrong");
        break;
    default:
        break;
    }
}

int64_t file_size(const std::string& path)
{
    struct stat s{};
    return stat(path.c_str(), &s) == 0 ? int64_t(s.st_size) : -1;
}

// A fetch in the work directory: "fetch FILE CAP TIMEOUT URL", or nothing when the URL is refused.
std::optional<std::string> fetch_line(const char* file, int64_t cap, int timeout_s, const std::string& url)
{
    // file goes into the script unquoted and must be a plain name, as the fixed names passed here
    // are; only the URL is quoted.
    if (url.size() > URL_MAX || !fw_url_allowed(url))
        return std::nullopt;
    return std::string("fetch ") + file + " " + std::to_string(cap) + " " + std::to_string(timeout_s) + " " +
           host_quote(url);
}

} // namespace

bool fw_url_allowed(const std::string& url)
{
    if (url.rfind("https://", 0) == 0)
        return url.size() > 8;
    if (url.rfind("http://", 0) != 0)
        return false;
    std::string rest = url.substr(7);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    // Whatever precedes an "@" is user data and not the host: in "localhost:x@other" the part
    // before the colon would pass the test below.
    if (host.find('@') != std::string::npos)
        return false;
    // Only a port may follow: "[::1]" and "[::1]:8080" pass, "[::1]x" does not.
    if (host.rfind("[::1]", 0) == 0)
        return host.size() == 5 || host[5] == ':';
    std::string name = host.substr(0, host.find(':'));
    if (name == "localhost")
        return true;
    unsigned a, b, c, d;
    char tail;
    return sscanf(name.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
           d < 256;
}

void fw_set_controller_sink(const FwControllerSink& sink) { controller = sink; }
void fw_set_sender(SystemTextSender send) { sender = send; }
void fw_set_web_root(const std::string& dir) { web_root_dir = dir; }

int fw_storage_init(const std::optional<std::string>& fake_dir)
{
    // Two ordinary directories stand in for the card and the flash, so the same scripts run
    // without a device.
    if (fake_dir) {
        storage.sd = *fake_dir + "/sd";
        storage.jffs2 = *fake_dir + "/jffs2";
        storage.mount = "mkdir -p " + host_quote(storage.sd) + " " + host_quote(storage.jffs2);
        storage.umount = "true";
        return 0;
    }
    storage.sd = run_dir() + "/fwsd";
    storage.jffs2 = "/mnt/jffs2";
    // Quoted once here, as the fragments go into the scripts unchanged. The mountpoint test in the
    // mount fragment lets a card that is still mounted be used as it is.
    std::string sd = host_quote(storage.sd);
    // Off the board nothing is mounted: the installation stops before it changes anything.
    storage.mount = host_changes_allowed()
                        ? "mkdir -p " + sd + "; mountpoint -q " + sd + " || mount /dev/mmcblk0p1 " + sd
                        : "false";
    storage.umount = host_changes_allowed() ? "sync; umount " + sd : "true";
    return 0;
}

const std::string& fw_sd_dir() { return storage.sd; }

int fw_check()
{
    if (busy())
        return -1;
    std::string base = base_url();
    st.checked = false;
    st.bad = false;
    st.progress = 0;
    st.message = host_text("Checking " + base + "index.json …", MESSAGE_MAX);
    st.index.reset();
    st.ctrl_index.reset();
    // Both lines are built before anything is started, so a refused URL ends the check without
    // touching the work directory.
    auto ctrl = fetch_line("controller.json", CTRL_INDEX_MAX, 20, base + "controller.json");
    auto index = fetch_line("index.json", INDEX_MAX, 20, base + "index.json");
    if (!ctrl || !index) {
        finish(true, "Firmware: the server URL must begin with https:// (http:// only to this machine)");
        return -1;
    }
    // The directory has to be ready before the start, as the script opens its log there. A failed
    // controller fetch only removes its file; the exit status is that of the board's index.
    if (work_dir_ready(true) != 0 ||
        start("exec >" + host_quote(work_file("log")) + " 2>&1; cd " + host_quote(work_dir()) + " || exit 1\n" +
              fetch_function() + "{ " + *ctrl + " || rm -f controller.json; } && " + *index + "\n") != 0) {
        finish(true, "Firmware: cannot start the download");
        return -1;
    }
    st.state = CHECKING;
    // Set after start, which clears the deadline.
    st.deadline = now_ms() + INDEX_DEADLINE_MS;
    send_status();
    return 0;
}

int fw_install(const std::string& version)
{
    if (busy())
        return -1;
    const cJSON* pakket = cJSON_GetObjectItemCaseSensitive(st.index.get(), "pakket");
    const cJSON* versie = cJSON_GetObjectItemCaseSensitive(st.index.get(), "versie");
    // The version asked for must equal the one in the stored index, so a request based on an older
    // check is turned away.
    if (!st.index || !cJSON_IsString(versie) || version != versie->valuestring || !cJSON_IsString(pakket)) {
        notice(true, "Firmware: press Check first");
        return -1;
    }
    std::string name = pakket->valuestring;
    if (odd_name(name)) {
        finish(true, "Firmware: odd package name in index.json");
        return -1;
    }
    const cJSON* grootte = cJSON_GetObjectItemCaseSensitive(st.index.get(), "grootte");
    st.expected = 0;
    // A size that is missing, infinite, not a number, negative or above the limit leaves expected
    // at 0.
    if (cJSON_IsNumber(grootte) && std::isfinite(grootte->valuedouble) && grootte->valuedouble >= 0 &&
        grootte->valuedouble <= SIZE_MAX_ANNOUNCED)
        st.expected = int64_t(grootte->valuedouble);
    // One sixteenth plus 1 MiB of slack: 16000000 announced gives 16000000 + 1000000 + 1048576 =
    // 18048576 bytes. An unknown size gets the fixed 256 MiB.
    int64_t cap = st.expected > 0 ? st.expected + st.expected / 16 + PACKAGE_MARGIN : PACKAGE_HARD_CAP;
    st.bad = false;
    st.progress = 0;
    st.message = host_text("Downloading " + name + " …", MESSAGE_MAX);
    auto fetch = fetch_line("pakket.tar.gz", cap, 30, base_url() + name);
    if (!fetch || work_dir_ready(false) != 0 ||
        start("exec >" + host_quote(work_file("log")) + " 2>&1; cd " + host_quote(work_dir()) + " || exit 1\n" +
              fetch_function() + *fetch + "\n") != 0) {
        finish(true, "Firmware: cannot start the download");
        return -1;
    }
    st.state = DOWNLOADING;
    st.deadline = now_ms() + PACKAGE_DEADLINE_MS;
    send_status();
    return 0;
}

namespace {

// Rollback and removal: one script on the flash, its state and first message; 0 or -1.
int start_flash_job(const std::string& script, int state, const char* message)
{
    // The state changes only once the script runs, so a failed start leaves no job behind for
    // fw_step.
    if (work_dir_ready(false) != 0 || start(script) != 0) {
        finish(true, "Firmware: cannot start");
        return -1;
    }
    st.bad = false;
    st.message = message;
    st.progress = 0;
    st.state = state;
    send_status();
    return 0;
}

} // namespace

int fw_rollback()
{
    if (busy())
        return -1;
    std::string s;
    // A mount that fails ends the script here through set -e, before any file is touched.
    s += "exec >" + host_quote(work_file("log")) + " 2>&1; set -e; " + storage.mount + "\n";
    s += "S=" + host_quote(storage.sd) + "; J=" + host_quote(storage.jffs2) + "; T=" + host_quote(work_file("terug")) + "\n";
    // Both halves of the backup must be there before the first copy, so that card and flash go
    // back together.
    s += "[ -f \"$S/vorige/BOOT.bin\" ] && [ -f \"$S/vorige/jffs2.tar.gz\" ] || { echo 'FOUT: no previous version on "
         "the SD card'; " + storage.umount + "; exit 2; }\n";
    // Copied and not moved, so the backup stays on the card and the rollback can be repeated.
    s += "for f in BOOT.bin devicetree.dtb bouwinfo.txt orb-sw.tar.gz uramdisk.image.gz; do if [ -f \"$S/vorige/$f\" ]; "
         "then cp \"$S/vorige/$f\" \"$S/$f.new\"; mv \"$S/$f.new\" \"$S/$f\"; fi; done\n";
    // The installation backs up this file only if it was on the card, so its absence from the
    // backup means the previous version had none.
    s += "if [ ! -f \"$S/vorige/orb-sw.tar.gz\" ]; then rm -f \"$S/orb-sw.tar.gz\"; fi; sync\n";
    // Unpacked in the work directory first, so an unreadable archive stops the script before jffs2
    // is touched.
    s += "rm -rf \"$T\"; mkdir -p \"$T\"; gzip -dc \"$S/vorige/jffs2.tar.gz\" | tar -xf - -C \"$T\"\n";
    s += "cd \"$T\"; " + copy_tree_into_j();
    s += "if [ -f \"$J/orb/ruzo\" ]; then chmod 755 \"$J/orb/ruzo\"; fi; if [ -f \"$J/autorun.sh\" ]; then chmod 755 "
         "\"$J/autorun.sh\"; fi; sync\n";
    s += storage.umount + "\necho OK\n";
    return start_flash_job(s, RESTORING, "Restoring the previous version …");
}

int fw_remove()
{
    if (busy())
        return -1;
    // set -e comes before the cd: if the directory cannot be entered, the script ends there and
    // the relative names are not deleted somewhere else.
    std::string s = "exec >" + host_quote(work_file("log")) + " 2>&1; set -e; cd " + host_quote(storage.jffs2) +
                    "\nrm -rf orb www ssh autorun.sh autorun.sh.new mac mac.nieuw\nsync\necho OK\n";
    return start_flash_job(s, REMOVING, "Removing the ORB files from jffs2 …");
}

int ctrl_fw_download(const std::string& version)
{
    if (busy())
        return -1;
    // Drops one leading V, so "V1.2" and "1.2" count as the same version.
    auto skip_v = [](const std::string& s) { return !s.empty() && (s[0] == 'V' || s[0] == 'v') ? s.substr(1) : s; };
    const cJSON* bin = cJSON_GetObjectItemCaseSensitive(st.ctrl_index.get(), "bin");
    if (!st.ctrl_index || skip_v(version) != skip_v(member_text(st.ctrl_index.get(), "versie")) || !cJSON_IsString(bin)) {
        notice(true, "Controller: press Check first");
        return -1;
    }
    // A sink without this function counts as no controller.
    if (!controller.box_present || !controller.box_present()) {
        notice(true, "No controller connected (it has to be on and linked to this receiver)");
        return -1;
    }
    std::string sha = host_quote(member_text(st.ctrl_index.get(), "sha256"));
    auto fetch = fetch_line("ctrl.bin", CTRL_IMAGE_MAX, 30, base_url() + bin->valuestring);
    // The checksum test is the script's last command, so exit status 0 means the right image
    // arrived. This job writes no log; its outcome is the exit status alone.
    if (!fetch || work_dir_ready(false) != 0 ||
        start("cd " + host_quote(work_dir()) + " || exit 1\n" + fetch_function() + *fetch +
              " && [ \"$(sha256sum ctrl.bin | cut -d' ' -f1)\" = " + sha + " ]\n") != 0) {
        ctrl_failure("Controller: cannot start the download");
        return -1;
    }
    st.state = CTRL_DOWNLOADING;
    st.deadline = now_ms() + PACKAGE_DEADLINE_MS;
    if (controller.set_status)
        controller.set_status(0, host_text(std::string("Downloading ") + bin->valuestring + " from the server …", MESSAGE_MAX));
    log_info("fw: kastje-firmware %s ophalen", member_text(st.ctrl_index.get(), "versie").c_str());
    return 0;
}

// now must come from the same clock as now_ms(), since the deadlines were set with it.
void fw_step(int64_t now)
{
    if (st.state == IDLE || st.pid <= 0)
        return;
    int status = 0;
    pid_t r = waitpid(st.pid, &status, WNOHANG);
    if (r == 0 && st.deadline > 0 && now >= st.deadline) {
        // The job's own session: wget and the pipe's other members go with the shell.
        log_warn("fw: ophalen duurt te lang, gestopt");
        // A negative pid addresses the whole process group; the shell alone is the fallback when
        // that fails.
        if (kill(-st.pid, SIGKILL) != 0)
            kill(st.pid, SIGKILL);
        // This wait may block because SIGKILL cannot be ignored. The status then shows a signal
        // and no normal exit, so the job ends in step_ended_bad.
        r = waitpid(st.pid, &status, 0);
    }
    if (r == 0) {
        if (st.state == DOWNLOADING && st.expected > 0) {
            int64_t size = file_size(work_file("pakket.tar.gz"));
            // 4000000 of 16000000 bytes gives 25. The package may exceed its announced size up to
            // the cap, hence the limit of 99; 100 is set when the download has ended. Before the
            // file exists the size is -1 and the progress stays.
            if (size >= 0)
                st.progress = int(std::min<int64_t>(99, size * 100 / st.expected));
            if (now >= st.next_report) {
                st.next_report = now + PROGRESS_EVERY_MS;
                send_status();
            }
        }
        return;
    }
    if (r == st.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        step_ended_ok();
    else
        step_ended_bad(r == st.pid ? status : -1);
}

JsonPtr fw_status()
{
    JsonPtr m(cJSON_CreateObject());
    cJSON* o = m.get();
    cJSON_AddStringToObject(o, "t", "fw");
    cJSON_AddBoolToObject(o, "checked", st.checked);
    cJSON_AddBoolToObject(o, "busy", st.state != IDLE);
    cJSON_AddBoolToObject(o, "bad", st.bad);
    cJSON_AddBoolToObject(o, "removed", st.removed);
    // Recognised by the wording of the final message, so changing that text in step_ended_ok or
    // step_ended_bad changes the progress shown here.
    bool installed = st.state == IDLE && !st.bad && st.message.find("installed") != std::string::npos;
    cJSON_AddNumberToObject(o, "progress", installed ? 100 : st.progress);
    cJSON_AddStringToObject(o, "msg", st.message.c_str());
    if (st.index) {
        cJSON* a = cJSON_AddObjectToObject(o, "avail");
        for (const char* k : {"versie", "web", "datum", "notities"})
            cJSON_AddStringToObject(a, k, member_text(st.index.get(), k).c_str());
    }
    // A copy, because the message takes ownership of what is added and st.server must outlive it.
    if (st.checked && st.server)
        cJSON_AddItemToObject(o, "server", cJSON_Duplicate(st.server.get(), true));
    if (st.ctrl_index) {
        cJSON* c = cJSON_AddObjectToObject(o, "ctrl");
        for (const char* k : {"versie", "datum", "notities"})
            cJSON_AddStringToObject(c, k, member_text(st.ctrl_index.get(), k).c_str());
    }
    return m;
}

int fw_status_send(std::optional<int> client)
{
    JsonPtr msg = fw_status();
    if (!msg || !sender)
        return -1;
    sender(client, json_print(msg.get()));
    return 0;
}

std::optional<std::string> fw_previous_version()
{
    // The answer is kept until clear_caches, so the card is not mounted for every request.
    if (!st.previous.empty())
        return st.previous;
    // A running job may have the card mounted, and the unmount below would take it away. The dash
    // is not cached, so the next call after the job looks again.
    if (st.state != IDLE)
        return std::string("-");
    if (storage.sd.empty())
        return std::nullopt;
    // The semicolon makes the unmount run whether or not the file could be read.
    std::optional<std::string> out = host_read(storage.mount + " >/dev/null 2>&1 && cat " +
                                               host_quote(storage.sd + "/vorige/versie.txt") + " 2>/dev/null; " +
                                               storage.umount + " >/dev/null 2>&1");
    std::string line = out ? out->substr(0, out->find_first_of("\r\n")) : std::string();
    // "none" is cached too, also when the mount failed, so a card without a backup is not tried
    // again each time.
    st.previous = line.empty() ? "none" : host_text(line, 119);
    return st.previous;
}

std::optional<std::string> fw_ctrl_server_version()
{
    if (!st.ctrl_index)
        return std::nullopt;
    return member_text(st.ctrl_index.get(), "versie");
}
bool fw_ctrl_downloading() { return st.state == CTRL_DOWNLOADING; }
int fw_job_state() { return st.state; }

void fw_reset_for_test()
{
    if (st.pid > 0) {
        // The child is killed and reaped before st is cleared, since its pid would be lost after
        // that.
        kill(-st.pid, SIGKILL);
        waitpid(st.pid, nullptr, 0);
    }
    st = State{};
    storage = Storage{};
    web_root_dir = "/mnt/jffs2/www";
    controller = {};
    sender = nullptr;
}

void fw_check_ended_for_test(const std::optional<std::string>& index, const std::optional<std::string>& ctrl_index)
{
    // Plays the end of a check without a network: a fresh directory makes a text that is not given
    // count as a file that was not fetched.
    if (work_dir_ready(true) != 0)
        return;
    for (auto [name, text] : {std::pair{"index.json", &index}, std::pair{"controller.json", &ctrl_index}})
        if (*text)
            std::ofstream(work_file(name), std::ios::binary) << **text;
    // The same order as at the end of a real check.
    read_controller_index();
    read_index();
}
