// The firmware update against a real HTTP server on loopback serving a package the test
// builds: check, install with its kept copy, rollback and removal, and a table of servers
// that must fail without changing the card or jffs2.
#include "system/firmware.h"

#include <signal.h>
#include <sys/wait.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/clock.h"
#include "hw/board.h"
#include "system/sysinfo.h"
#include "system_fixture.h"

namespace {

// Reached through a function, so that the sender lambda in SetUp needs no capture and does not
// depend on a fixture object that may be gone.
std::vector<std::string>& sent()
{
    static std::vector<std::string> s;
    return s;
}

// Gives the output without its trailing newlines and drops the exit status. A caller that needs to
// know about success lets the command print something, as with "&& echo ok".
std::string sh(const std::string& cmd)
{
    std::string out;
    run_process({"/bin/sh", "-c", cmd}, &out, nullptr);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// What the server offers; each failure case changes one thing.
struct Offer {
    std::string versie = "V1.3.0";
    std::string pakket = "pakket-1.3.0.tar.gz";
    bool with_ruzo = true;
    bool wrong_file_sum = false;
    bool wrong_digest = false;
    bool with_link = false;
    bool absolute_name = false;
    bool upper_sha = false;
    long long grootte = -1; // -1: the real size
    int padding_kib = 0;    // an incompressible file in jffs2
    bool with_index = true;
    // Members put into the package besides the checked ones, no line in "sha256.txt".
    std::vector<std::string> extra;
};

class Firmware : public SystemTest {
protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        host_set_runner({}); // the real shell
        sent().clear();
        fw_set_sender([](std::optional<int>, const std::string& t) { sent().push_back(t); });
        fake = tree.file("nep");
        ASSERT_EQ(board_open(fake.c_str()), 0);
        ASSERT_EQ(fw_storage_init(fake), 0);
        www = tree.file("www");
        mkdir(www.c_str(), 0755);
        // This web version returns later in the kept copy's "V1.2.24 (web W5)".
        write_file(www + "/app.js", "const WEB_VERSIE = \"W5\";\n");
        fw_set_web_root(www);
        for (const char* d : {"sd", "jffs2", "jffs2/orb", "srv"})
            mkdir((fake + "/" + d).c_str(), 0755);
        // The old contents are what unchanged() and the rollback compare with; the packages carry
        // "new ..." under the same names.
        write_file(fake + "/sd/BOOT.bin", "old boot");
        write_file(fake + "/jffs2/orb/ruzo", "old ruzo");
        write_file(fake + "/jffs2/autorun.sh", "old autorun");
        port = reserve_test_port();
        server = spawn_process({PEER_PYTHON, "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                                "--directory", fake + "/srv"},
                               {}, -1, -1);
        // The server needs a moment before it listens. Until then curl gets no 200, and the loop
        // tries again for at most 20 seconds.
        ASSERT_TRUE(wait_until([&] { return sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                               std::to_string(port) + "/") == "200"; },
                               std::chrono::seconds(20)));
        // The URL ends in a slash, and the messages the tests expect put "index.json" straight
        // behind it.
        cfg_set_str("fw_url", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    }
    void TearDown() override
    {
        // A test that stops the server itself sets this to -1. The check matters, because kill(-1,
        // ...) would signal every process this user may signal.
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        SystemTest::TearDown();
    }

    // Builds the package, its archive and index.json anew from o. The order carries the failure
    // cases: whatever changes after sha256.txt is written no longer agrees with it or has no line
    // in it.
    void serve(const Offer& o)
    {
        std::string p = tree.file("pkg");
        sh("rm -rf " + p + " && mkdir -p " + p + "/sd " + p + "/jffs2/orb");
        write_file(p + "/sd/BOOT.bin", "new boot");
        if (o.with_ruzo)
            write_file(p + "/jffs2/orb/ruzo", "new ruzo");
        write_file(p + "/jffs2/autorun.sh", "new autorun");
        if (o.padding_kib)
            sh("head -c " + std::to_string(o.padding_kib) + "K /dev/urandom > " + p + "/jffs2/orb/ballast");
        // The names are relative to the package's root, such as "sd/BOOT.bin". The padding is
        // already there and gets a line; the link and the extra members come later and get none.
        sh("cd " + p + " && find sd jffs2 -type f | xargs sha256sum > sha256.txt");
        if (o.wrong_file_sum)
            write_file(p + "/sd/BOOT.bin", "changed boot");
        if (o.with_link)
            sh("ln -s /etc/passwd " + p + "/jffs2/orb/fir");
        std::string roots = " sha256.txt sd jffs2";
        for (const std::string& m : o.extra) {
            std::filesystem::path f = p + "/" + m;
            std::filesystem::create_directories(f.parent_path());
            write_file(f.string(), "hostile");
            // Members below sd or jffs2 travel along with those folders. Another top name has to
            // be given to tar as well, once: "b" adds " 'b'", quoted because these names may hold
            // blanks or newlines.
            std::string top = " " + host_quote(m.substr(0, m.find('/')));
            if (top != " 'sd'" && top != " 'jffs2'" && roots.find(top) == std::string::npos)
                roots += top;
        }
        // A name with a slash, such as "../pakket.tar.gz", is not used as a path here. The archive
        // goes to odd.tar.gz while the index still gives the odd name.
        std::string pkg = fake + "/srv/" + (o.pakket.find('/') == std::string::npos ? o.pakket : "odd.tar.gz");
        if (o.absolute_name) {
            write_file(tree.file("abs.txt"), "x");
            // With -P tar keeps the leading slash of abs.txt; without it the name would be stored
            // as a relative one and the case would test nothing.
            sh("tar -czPf " + pkg + " -C " + p + roots + " " + tree.file("abs.txt"));
        } else {
            sh("tar -czf " + pkg + " -C " + p + roots);
        }
        // Sixty-four times 'a' has the form of a digest, so the index is accepted and the mismatch
        // shows at the installation.
        std::string sha = o.wrong_digest ? std::string(64, 'a') : sh("sha256sum " + pkg + " | cut -c1-64");
        // sha256sum prints lower case. The digest keeps its value here and differs in notation
        // alone, which the index check must refuse.
        if (o.upper_sha)
            for (char& c : sha)
                c = char(toupper(c));
        long long size = o.grootte >= 0 ? o.grootte : std::stoll(sh("wc -c < " + pkg));
        // The else branch removes the index that an earlier serve() left, since the served folder
        // is shared by all cases of a test.
        if (o.with_index)
            write_file(fake + "/srv/index.json",
                       R"({"product":"orb-rx","versie":")" + o.versie + R"(","web":"W6","datum":"2026-01-02",)"
                       R"("notities":"Better","pakket":")" + o.pakket + R"(","grootte":)" + std::to_string(size) +
                           R"(,"sha256":")" + sha + "\"}");
        else
            unlink((fake + "/srv/index.json").c_str());
    }

    // Polls the job as the main loop does until it ends.
    bool finish()
    {
        // The job advances through fw_step, so without this loop it would stay busy. False means
        // that it was still busy after 60 seconds; callers assert the result before they read
        // msg().
        return wait_until(
            [] {
                fw_step(now_ms());
                JsonPtr s = fw_status();
                return cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(s.get(), "busy"));
            },
            std::chrono::seconds(60));
    }
    std::string msg()
    {
        // The returned string is a copy made before s frees the JSON that valuestring points into.
        JsonPtr s = fw_status();
        return cJSON_GetObjectItemCaseSensitive(s.get(), "msg")->valuestring;
    }
    bool unchanged()
    {
        // The missing "vorige" folder shows that the installation did not even get as far as
        // keeping a copy of the old files.
        return read_file(fake + "/sd/BOOT.bin") == "old boot" && read_file(fake + "/jffs2/orb/ruzo") == "old ruzo" &&
               !file_exists(fake + "/sd/vorige");
    }

    std::string str_boot()
    {
        JsonPtr m = sysinfo_build();
        return cJSON_GetObjectItemCaseSensitive(m.get(), "boot_md5")->valuestring;
    }

    std::string fake, www;
    int port = 0;
    pid_t server = -1;
};

TEST_F(Firmware, ChecksInstallsRestoresAndRemoves)
{
    serve(Offer{});
    // A broken controller index must not spoil the firmware check: the new version is still
    // offered, and the status has no "ctrl".
    write_file(fake + "/srv/controller.json", "{not json");
    ASSERT_EQ(fw_check(), 0);
    ASSERT_TRUE(finish());
    EXPECT_EQ(msg(), "Firmware V1.3.0 available (board V1.2.24)");
    JsonPtr s = fw_status();
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(s.get(), "avail")),
              R"({"versie":"V1.3.0","web":"W6","datum":"2026-01-02","notities":"Better"})");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(s.get(), "ctrl"), nullptr);
    struct stat w{};
    ASSERT_EQ(lstat((run_dir() + "/fw").c_str(), &w), 0);
    // The package is unpacked from a work folder that belongs to its owner alone. lstat makes a
    // symbolic link in its place fail the comparison.
    EXPECT_EQ(w.st_mode & 0777, 0700u);

    // The checksum of the old BOOT.bin. The installation writes other contents, so finding the
    // same value afterwards would mean that sysinfo still gave the old reading.
    std::string boot_before = str_boot();
    sent().clear();
    ASSERT_EQ(fw_install("V1.3.0"), 0);
    ASSERT_TRUE(finish());
    EXPECT_EQ(msg(), "Firmware V1.3.0 installed. Restart to activate.");
    // Progress may repeat but not go back, and it must end at 100. Starting from -1 lets a first
    // value of 0 pass, and leaves -1 to fail below when nothing was sent.
    int last = -1;
    for (const std::string& m : sent()) {
        JsonPtr j(cJSON_Parse(m.c_str()));
        int p = cJSON_GetObjectItemCaseSensitive(j.get(), "progress")->valueint;
        EXPECT_GE(p, last) << m;
        last = p;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(read_file(fake + "/sd/BOOT.bin"), "new boot");
    EXPECT_EQ(read_file(fake + "/jffs2/orb/ruzo"), "new ruzo");
    EXPECT_EQ(read_file(fake + "/jffs2/autorun.sh"), "new autorun");
    EXPECT_EQ(read_file(fake + "/sd/vorige/BOOT.bin"), "old boot");
    EXPECT_EQ(read_file(fake + "/sd/vorige/versie.txt"), "V1.2.24 (web W5)\n");
    EXPECT_EQ(fw_previous_version(), "V1.2.24 (web W5)");
    EXPECT_NE(str_boot(), boot_before) << "the next \"sys\" reads the card again";

    // The rollback takes its files from the copy the installation just kept, so it has to follow
    // it in this test.
    ASSERT_EQ(fw_rollback(), 0);
    ASSERT_TRUE(finish());
    EXPECT_EQ(msg(), "Previous version restored. Restart to activate.");
    EXPECT_EQ(read_file(fake + "/sd/BOOT.bin"), "old boot");
    EXPECT_EQ(read_file(fake + "/jffs2/orb/ruzo"), "old ruzo");

    ASSERT_EQ(fw_remove(), 0);
    ASSERT_TRUE(finish());
    EXPECT_EQ(msg(), "ORB files removed from jffs2. Power down and remove your SD card now!");
    EXPECT_FALSE(file_exists(fake + "/jffs2/orb/ruzo"));
    // The temporary from fw_status() lives until the end of the full expression, so the pointer
    // into its JSON is still valid when it is tested.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fw_status().get(), "removed")));
}

// The messages are plain pointers, some into the string avail, which therefore has to outlive the
// table. A null check_msg stands for the message about an index that could not be read, since that
// one contains the port.
struct FailCase {
    const char* name;
    Offer offer;
    const char* check_msg;   // after the check
    const char* install_msg; // after fw_install(offer.versie); nullptr: no install
};

TEST_F(Firmware, ServersThatFailChangeNothing)
{
    // The common start of the installation's messages. An install_msg that begins with "Firmware:"
    // is compared as it stands; "package incomplete" gets this text in front.
    const char* nothing = "Firmware: installation stopped, nothing was changed: ";
    // Applies one change to a fresh default offer, so that no case inherits anything from another.
    auto with = [](auto change) {
        Offer o;
        change(o);
        return o;
    };
    const std::string avail = "Firmware V1.3.0 available (board V1.2.24)";
    const FailCase cases[] = {
        {"digest", with([](Offer& o) { o.wrong_digest = true; }), avail.c_str(), "package checksum wrong"},
        {"file checksum", with([](Offer& o) { o.wrong_file_sum = true; }), avail.c_str(), "file checksum wrong"},
        {"incomplete", with([](Offer& o) { o.with_ruzo = false; }), avail.c_str(), "package incomplete"},
        {"link", with([](Offer& o) { o.with_link = true; }), avail.c_str(),
         "package holds names or entries that are not allowed"},
        {"absolute name", with([](Offer& o) { o.absolute_name = true; }), avail.c_str(),
         "package holds names or entries that are not allowed"},
        {"larger than announced", with([](Offer& o) {
             // Random bytes hardly compress, so 1536 KiB of them (1,572,864 bytes) make a package
             // far above the announced 1000.
             o.grootte = 1000;
             o.padding_kib = 1536;
         }), avail.c_str(),
         "Firmware: package larger than announced"},
        {"odd name", with([](Offer& o) { o.pakket = "../pakket.tar.gz"; }), avail.c_str(),
         "Firmware: odd package name in index.json"},
        {"same version", with([](Offer& o) { o.versie = "V1.2.24"; }),
         "Firmware: no newer version (server V1.2.24, board V1.2.24)", nullptr},
        {"1.3", with([](Offer& o) { o.versie = "1.3"; }), "Firmware 1.3 available (board V1.2.24)", nullptr},
        {"abc", with([](Offer& o) { o.versie = "abc"; }), "Firmware: index.json is not valid", nullptr},
        {"upper-case sha256", with([](Offer& o) { o.upper_sha = true; }), "Firmware: index.json is not valid", nullptr},
        {"no index", with([](Offer& o) { o.with_index = false; }), nullptr, nullptr},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.offer);
        ASSERT_EQ(fw_check(), 0);
        // fw_step has not run since the first check began, so the job is still busy and the second
        // check must be refused without disturbing it.
        EXPECT_EQ(fw_check(), -1);
        EXPECT_EQ(recorded_notices().back(), "bad: Firmware: busy, try again later");
        ASSERT_TRUE(finish());
        std::string expected = c.check_msg ? c.check_msg
                                           : "Firmware: could not read http://127.0.0.1:" + std::to_string(port) +
                                                 "/index.json";
        EXPECT_EQ(msg(), expected);
        if (c.install_msg) {
            // The return value is left open, because a refusal may come at once or from the job.
            // finish() works for both, and the message decides.
            fw_install(c.offer.versie);
            ASSERT_TRUE(finish());
            std::string m = c.install_msg;
            EXPECT_EQ(msg(), m.rfind("Firmware:", 0) == 0 ? m : nothing + m);
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fw_status().get(), "bad")));
        }
        // Checked after every case, since they all run on the same card and jffs2 folders; one
        // that did write would spoil the cases after it.
        EXPECT_TRUE(unchanged());
        EXPECT_FALSE(file_exists("/etc/passwd.new"));
    }
    // With the server gone its port refuses connections, a failure other than the missing index
    // above but with the same message. Setting server to -1 keeps TearDown from signalling a
    // process that has already been waited for.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    server = -1;
    fw_check();
    ASSERT_TRUE(finish());
    EXPECT_EQ(msg(), "Firmware: could not read http://127.0.0.1:" + std::to_string(port) + "/index.json");
}

// The shell as the daemon's own runner starts it: "sh -c" in a session of its own.
pid_t shell_spawn(const std::string& script)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The new session also makes the shell the leader of its own process group, so a signal to
        // that group reaches the commands it started as well.
        setsid();
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from the
        // test process; 127 is the shell's own status for a command that could not be found.
        _exit(127);
    }
    return pid;
}

TEST_F(Firmware, AFailedUnmountAfterAGoodCopyStillCountsAsInstalled)
{
    serve(Offer{});
    ASSERT_EQ(fw_check(), 0);
    ASSERT_TRUE(finish());
    // The recorder runs every script, with the card's unmount in the installation replaced by
    // a stand-in that notes its call and fails, as "umount" does on a busy card.
    const std::string failure = " || { echo 'FOUT: installed, but the SD card could not be unmounted'";
    const std::string calls = tree.file("umount-calls");
    std::vector<std::string> scripts;
    HostRunner r;
    // Runs in place of the runner's own spawn. Scripts without the failure text pass through
    // untouched, so the download really takes place.
    r.spawn = [&](const std::string& script) {
        std::string s = script;
        size_t at = s.find(failure);
        if (at != std::string::npos) {
            // The start of the line that holds the failure text. In a script without an earlier
            // newline rfind gives npos, and npos + 1 wraps to 0, the start of the script.
            size_t line = s.rfind('\n', at) + 1;
            // Replaces what stands left of " || {" on that line by a group that notes the call and
            // returns false. The script's own failure branch then runs as written.
            s.replace(line, at - line, "{ echo umount >> " + host_quote(calls) + "; false; }");
        }
        scripts.push_back(s);
        return shell_spawn(s);
    };
    host_set_runner(r);
    ASSERT_EQ(fw_install("V1.3.0"), 0);
    ASSERT_TRUE(finish());
    ASSERT_EQ(scripts.size(), 2u); // the download, then the installation
    // Guards the test itself: if the script's wording changed, nothing would be replaced and the
    // real unmount command would run.
    ASSERT_NE(scripts[1].find(failure), std::string::npos);

    // A single line, so the unmount was tried exactly once.
    EXPECT_EQ(read_file(calls), "umount\n");
    std::string log = read_file(run_dir() + "/fw/log");
    const std::string last = "FOUT: installed, but the SD card could not be unmounted\n";
    // The text must fill the last line completely. Either it is the whole log or a newline stands
    // before it; a longer line with this ending does not count.
    EXPECT_TRUE(log == last || log.ends_with("\n" + last)) << log; // the script's last line
    EXPECT_EQ(msg(), "Firmware V1.3.0 installed, but the SD card could not be unmounted. Restart to activate.");
    JsonPtr s = fw_status();
    // A failed unmount gives a different message but no error state: the files are in place,
    // progress is 100 and the offered version is gone.
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(s.get(), "bad")));
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(s.get(), "progress")->valueint, 100);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(s.get(), "avail"), nullptr);
    EXPECT_EQ(read_file(fake + "/sd/BOOT.bin"), "new boot");
    EXPECT_EQ(read_file(fake + "/jffs2/orb/ruzo"), "new ruzo");
    EXPECT_EQ(read_file(fake + "/sd/vorige/BOOT.bin"), "old boot");
    EXPECT_EQ(fw_previous_version(), "V1.2.24 (web W5)");
}

TEST_F(Firmware, AServerWithASelfSignedCertificateFailsTheCheck)
{
    serve(Offer{});
    TempDir tls;
    // The address stands in subjectAltName, so the name matches and the missing trust is what
    // remains to refuse. "ok" is printed when openssl succeeds and is the one thing sh() can
    // return here.
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                 "-addext subjectAltName=IP:127.0.0.1 -keyout " + tls.file("key.pem") + " -out " +
                 tls.file("cert.pem") + " >/dev/null 2>&1 && echo ok"),
              "ok");
    int tls_port = reserve_test_port();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t https = spawn_process({PEER_PYTHON, RUZO_SOURCE_DIR "/tests/system/https_server.py", std::to_string(tls_port),
                                 fake + "/srv", tls.file("cert.pem"), tls.file("key.pem")},
                                {}, fds[1], -1);
    // While the test held its own copy of the write end, the read below would not see the end of
    // the pipe if the server died, and would block.
    close(fds[1]);
    char buf[8] = {};
    bool ready = read(fds[0], buf, 6) > 0; // "ready"
    close(fds[0]);
    std::string url = "https://127.0.0.1:" + std::to_string(tls_port) + "/";
    // The server works: trusting its certificate, wget reads the index.
    std::string trusted = sh("wget -q -T 10 -O - --ca-certificate=" + tls.file("cert.pem") + " -- " + url +
                             "index.json | head -c 24");
    cfg_set_str("fw_url", url.c_str());
    int checked = fw_check();
    // The results are kept in variables and asserted after the server has been stopped, because a
    // failing ASSERT leaves the test at once and would leave the process running.
    bool finished = checked == 0 && finish();
    kill(https, SIGTERM);
    waitpid(https, nullptr, 0);
    ASSERT_TRUE(ready);
    EXPECT_EQ(trusted, R"({"product":"orb-rx","ver)");
    ASSERT_EQ(checked, 0);
    ASSERT_TRUE(finished);
    EXPECT_EQ(msg(), "Firmware: could not read " + url + "index.json");
    EXPECT_FALSE(cJSON_GetObjectItemCaseSensitive(fw_status().get(), "avail"));
    EXPECT_TRUE(unchanged());
}

TEST_F(Firmware, InstallBeforeACheckAndFirmwareUrlsOfOtherSchemesAreRefused)
{
    EXPECT_EQ(fw_install("V1.3.0"), -1);
    EXPECT_EQ(recorded_notices().back(), "bad: Firmware: press Check first");
    for (const char* url : {"http://fw.example/", "ftp://127.0.0.1/", "http://127.0.0.1@fw.example/"}) {
        // The rule is tested both directly and through the setting's validation, so that a refused
        // URL cannot be stored either.
        EXPECT_FALSE(fw_url_allowed(url)) << url;
        JsonPtr v(cJSON_CreateString(url));
        EXPECT_FALSE(cfg_validate("fw_url", v.get())) << url;
    }
}

// Every file and directory below root with its size, but for the folders the job and the
// test work in.
std::map<std::string, uintmax_t> files_below(const std::string& root, const std::vector<std::string>& skip)
{
    std::map<std::string, uintmax_t> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        bool skipped = false;
        for (const std::string& s : skip)
            skipped = skipped || rel == s || rel.rfind(s + "/", 0) == 0;
        if (skipped) {
            // Without this the iterator would still descend into the skipped folder and read files
            // that may vanish while it does so.
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        // Directories, links and other entries count as 0, so for them the comparison shows
        // whether they exist and nothing more.
        out[rel] = it->is_regular_file() && !it->is_symlink() ? it->file_size() : 0;
    }
    return out;
}

TEST_F(Firmware, PackagesWithHostileNamesAreRefusedAndNothingLeavesTheTarget)
{
    // "jffs2/a ../b" is a valid path: a file b in a folder named "a ..". Split at the blank it
    // becomes "jffs2/a" and "../b", and the two plain members make both halves exist, so that a
    // check on the existence of the halves would not notice.
    struct Hostile {
        const char* name;
        std::vector<std::string> members;
    };
    // The first three split at a blank or newline into a name one level above jffs2, or
    // into a glob over the host's /etc.
    const Hostile cases[] = {
        {"blank", {"jffs2/a", "b", "jffs2/a ../b"}},
        {"newline", {"jffs2/n", "b2", "jffs2/n\n../b2"}},
        {"glob", {"jffs2/g", "jffs2/g /e*/host*"}},
        {"tab", {"jffs2/orb/t\tx"}},
        {"newline alone", {"jffs2/orb/n\nx"}},
        {"question mark", {"jffs2/orb/q?"}},
        {"brackets", {"jffs2/orb/[ab]"}},
        {"control byte", {"jffs2/orb/c\x01x"}},
        {"blank on the card", {"sd/BOOT bin"}},
    };
    // The folder serve() builds in and the one it serves from change by themselves, as does "tmp";
    // a change anywhere else in the test's tree counts.
    const std::vector<std::string> skip = {"tmp", "pkg", "nep/srv"};
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        Offer o;
        o.extra = c.members;
        serve(o);
        ASSERT_EQ(fw_check(), 0);
        ASSERT_TRUE(finish());
        ASSERT_EQ(msg(), "Firmware V1.3.0 available (board V1.2.24)");
        // Taken after the check has ended, so that the comparison covers the installation alone.
        auto before = files_below(tree.path(), skip);
        ASSERT_EQ(fw_install("V1.3.0"), 0);
        ASSERT_TRUE(finish());
        EXPECT_EQ(msg(), "Firmware: installation stopped, nothing was changed: package holds names or entries that "
                         "are not allowed");
        EXPECT_EQ(recorded_notices().back(), "bad: " + msg());
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fw_status().get(), "bad")));
        EXPECT_TRUE(unchanged());
        EXPECT_EQ(files_below(tree.path(), skip), before);
    }
}

// Reads the server's report lines until one equals want.
bool server_said(int fd, const std::string& want)
{
    // Whatever was read beyond the wanted line is dropped with this buffer, so calls have to ask
    // for the lines in the order in which the server reports them.
    std::string buf;
    // The real steady clock, because the caller has frozen the one behind now_ms().
    auto end = std::chrono::steady_clock::now() + EVENTUALLY;
    while (std::chrono::steady_clock::now() < end) {
        // Each complete line that does not match is erased before the next search. An incomplete
        // last line stays until the rest of it arrives.
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
            if (buf.substr(0, nl) == want)
                return true;
        pollfd p{fd, POLLIN, 0};
        // Waits 100 ms at a time, so that the time limit is also noticed when the server says
        // nothing.
        if (poll(&p, 1, 100) > 0) {
            char c[256];
            ssize_t n = read(fd, c, sizeof c);
            // The server closed its end or the read failed: no further line can come, so there is
            // no use in waiting for the limit.
            if (n <= 0)
                return false;
            buf.append(c, size_t(n));
        }
    }
    return false;
}

TEST_F(Firmware, AFetchFromADrippingServerEndsAtItsDeadline)
{
    enum Job { CHECK, PACKAGE, CONTROLLER };
    struct Drip {
        const char* name;
        Job job;
        const char* slow; // the file the server drips
        int64_t deadline_ms;
        const char* notice; // nullptr: could not read the index
    };
    // A slow controller.json falls under the same 30 seconds as index.json and gives the same
    // message, although index.json itself was served.
    const Drip cases[] = {
        {"controller index", CHECK, "controller.json", 30 * 1000, nullptr},
        {"index", CHECK, "index.json", 30 * 1000, nullptr},
        {"package", PACKAGE, "pakket-1.3.0.tar.gz", 10 * 60 * 1000, "Firmware: download failed"},
        {"controller image", CONTROLLER, "kastje.bin", 10 * 60 * 1000, "Controller: download failed or checksum wrong"},
    };
    std::vector<std::string> box_status;
    // A static pointer can be used in the lambda below without a capture. It points to the local
    // vector, which lasts until the test returns.
    static std::vector<std::string>* box = nullptr;
    box = &box_status;
    FwControllerSink sink;
    sink.box_present = [] { return true; };
    sink.set_status = [](int, const std::string& t) { box->push_back(t); };
    fw_set_controller_sink(sink);
    // Puts the real clock back when the test is left, also through a failing ASSERT; otherwise
    // later tests would run with frozen time.
    struct ClockBack {
        ~ClockBack() { clock_clear_for_test(); }
    } clock_back;
    for (const Drip& c : cases) {
        SCOPED_TRACE(c.name);
        serve(Offer{});
        write_file(fake + "/srv/controller.json",
                   R"({"product":"orb-rx-controller","versie":"V2.0.0","bin":"kastje.bin","sha256":")" +
                       std::string(64, 'a') + "\"}");
        int drip_port = reserve_test_port();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t drip = spawn_process({PEER_PYTHON, RUZO_SOURCE_DIR "/tests/system/drip_server.py",
                                    std::to_string(drip_port), fake + "/srv", c.slow},
                                   {}, fds[1], -1);
        close(fds[1]);
        // Stops the server and closes the pipe at the end of each pass, also when an ASSERT leaves
        // the loop early.
        struct Stop {
            pid_t pid;
            int fd;
            ~Stop()
            {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
                close(fd);
            }
        } stop{drip, fds[0]};
        ASSERT_TRUE(server_said(fds[0], "ready"));
        std::string url = "http://127.0.0.1:" + std::to_string(drip_port) + "/";
        cfg_set_str("fw_url", url.c_str());

        const int64_t t0 = 7'000'000;
        // From here time moves when the test sets it and not otherwise. A deadline of ten minutes
        // is reached by a jump to 7,600,000 ms, with no real waiting.
        clock_set_for_test(t0);
        // An installation and a controller download both need a completed check first. It succeeds
        // because the server drips just the one file named in c.slow.
        if (c.job != CHECK) {
            ASSERT_EQ(fw_check(), 0);
            ASSERT_TRUE(finish());
            ASSERT_EQ(msg(), "Firmware V1.3.0 available (board V1.2.24)");
        }
        std::string before = msg();
        int started = c.job == CHECK     ? fw_check()
                      : c.job == PACKAGE ? fw_install("V1.3.0")
                                         : ctrl_fw_download("V2.0.0");
        ASSERT_EQ(started, 0);
        // Waits until the slow transfer has begun; otherwise the jump in time could hit a fetch
        // that had not yet reached the server.
        ASSERT_TRUE(server_said(fds[0], std::string("drip /") + c.slow));

        // One millisecond before the deadline, at 7,029,999 for a check, the job must still be
        // busy. At 7,030,000 a single step has to end it.
        clock_set_for_test(t0 + c.deadline_ms - 1);
        fw_step(now_ms());
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fw_status().get(), "busy")));

        // Cleared so that the last message looked at below must come from the step at the
        // deadline.
        sent().clear();
        clock_set_for_test(t0 + c.deadline_ms);
        fw_step(now_ms());
        JsonPtr s = fw_status();
        EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(s.get(), "busy")));
        std::string notice = c.notice ? c.notice : "Firmware: could not read " + url + "index.json";
        ASSERT_FALSE(recorded_notices().empty());
        EXPECT_EQ(recorded_notices().back(), "bad: " + notice);
        // The controller download reports its failure to the controller's status and as a notice,
        // and leaves the firmware message as it was before the job.
        if (c.job == CONTROLLER) {
            EXPECT_FALSE(fw_ctrl_downloading());
            EXPECT_EQ(msg(), before) << "the firmware message stays";
            ASSERT_FALSE(box_status.empty());
            EXPECT_EQ(box_status.back(), notice);
        } else {
            EXPECT_EQ(msg(), notice) << "the page leaves \"Checking\"";
            ASSERT_FALSE(sent().empty());
            // The page learns from this message that the job is over, so the last one sent must
            // say that it is no longer busy.
            JsonPtr last(cJSON_Parse(sent().back().c_str()));
            EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(last.get(), "busy")));
        }
        // The status alone could say "not busy" while a fetch went on in the background; the
        // server's report that the client is gone rules that out.
        EXPECT_TRUE(server_said(fds[0], std::string("gone /") + c.slow)) << "the fetch itself ended";
        EXPECT_TRUE(unchanged());
    }
}

} // namespace
