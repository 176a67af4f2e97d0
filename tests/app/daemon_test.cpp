/*
 * Tests the daemon at two levels. The first groups call its option, port and version functions
 * inside the test process and look at return values and filled-in fields. The process tests start
 * a daemon, wait for a log line or a saved file, change it over REST through curl, and judge it by
 * its log, its exit status and the JSON files in its data directory. Waiting comes before judging:
 * a test that changes something first lets the start-up save pass, since that write could
 * otherwise be taken for the one under test.
 */
#include "app/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/cfg.h"
#include "support/test_support.h"

namespace {

// Gives the parser an argv like the one main gets. The cases below pin its result: 0 to go on, 1
// when help was asked for, 2 for a bad option. The strings are taken by value because argv needs
// writable text that lives until the parser returns.
int parse(std::vector<std::string> args, DaemonOptions& opts)
{
    // Before the pointers are taken: an insert afterwards could move the strings and leave argv
    // pointing at freed text.
    args.insert(args.begin(), "ruzo");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The closing null is not counted in argc, which is args.size(). A lone "-p" thus gives argc 2
    // with a null where its value would be.
    argv.push_back(nullptr);
    return daemon_parse_options(int(args.size()), argv.data(), opts);
}

// No "-r" is given, so fir must keep its default although "-d" moves data.
TEST(DaemonOptionsTest, ParsesEveryOptionAndKeepsFirIndependentOfData)
{
    DaemonOptions o;
    ASSERT_EQ(parse({"-p", "8080", "-w", "/srv/www", "-d", "/tmp/x", "-n", "/tmp/nep"}, o), 0);
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.www, "/srv/www");
    EXPECT_EQ(o.data, "/tmp/x");
    EXPECT_EQ(o.fir, "/mnt/jffs2/orb/fir");
    EXPECT_EQ(o.fake, "/tmp/nep");
    DaemonOptions d;
    ASSERT_EQ(parse({}, d), 0);
    EXPECT_EQ(d.port, 80);
    EXPECT_FALSE(d.fake);
}

// The valid ports run from 1 to 65535, so 0 and 65536 are the nearest wrong ones. The twenty-digit
// number does not fit in 64 bits, "80a" has a digit start but a bad tail, and the last "-p" has no
// value at all.
TEST(DaemonOptionsTest, RejectsUnknownOptionsAndBadPorts)
{
    for (auto args : std::vector<std::vector<std::string>>{
             {"-x"}, {"-p", "0"}, {"-p", "65536"}, {"-p", "99999999999999999999"}, {"-p", "80a"}, {"-p", "-1"}, {"-p"}}) {
        DaemonOptions o;
        EXPECT_EQ(parse(args, o), 2) << args[0] << (args.size() > 1 ? args[1] : "");
    }
}

// Help goes to stdout and gives 1, also when a valid option stands before it.
TEST(DaemonOptionsTest, HelpIsAskedForAndNotABadOption)
{
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-p", "8080", "--help"}}) {
        DaemonOptions o;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse(args, o), 1) << args[0];
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ruzo [-p poort]"), std::string::npos) << out;
        EXPECT_NE(out.find("RUZO_RTSP_POORT"), std::string::npos) << out;
    }
}

// A directory of 400 characters is no error: the parser still returns 0 and keeps the first 255.
TEST(DaemonOptionsTest, LongDirectoriesAreCutTo255)
{
    DaemonOptions o;
    std::string longdir(400, 'd');
    ASSERT_EQ(parse({"-d", longdir, "-r", longdir}, o), 0);
    EXPECT_EQ(o.data.size(), 255u);
    EXPECT_EQ(o.fir.size(), 255u);
}

// A value that is empty, out of range or not wholly a number falls back to 554; 70000 is not cut
// down to some other port.
TEST(DaemonOptionsTest, RtspPortFromEnvironment)
{
    unsetenv("RUZO_RTSP_POORT");
    EXPECT_EQ(daemon_rtsp_port(), 554);
    for (auto [text, port] : std::vector<std::pair<const char*, int>>{
             {"8554", 8554}, {"65535", 65535}, {"70000", 554}, {"", 554}, {"12x", 554}, {"-5", 554}}) {
        setenv("RUZO_RTSP_POORT", text, 1);
        EXPECT_EQ(daemon_rtsp_port(), port) << text;
    }
    // The environment belongs to the whole test process, so a value left behind would reach later
    // tests.
    unsetenv("RUZO_RTSP_POORT");
}

TEST(DaemonWebVersionTest, FindsTheVersionWithinFortyLines)
{
    TempDir www;
    // Puts the version on the given line by writing line - 1 comment lines above it: 40 gives 39
    // comments and is still found, 41 is one too far.
    auto with_line = [&](int line, const std::string& value) {
        std::string js;
        for (int i = 1; i < line; i++)
            js += "// line " + std::to_string(i) + "\n";
        js += "const WEB_VERSIE = \"" + value + "\";\n";
        write_file(www.file("app.js"), js);
        return daemon_web_version(www.path());
    };
    // Must come before the first with_line call, which creates app.js.
    EXPECT_EQ(daemon_web_version(www.path()), "") << "no app.js";
    EXPECT_EQ(with_line(1, "2.7.1"), "2.7.1");
    EXPECT_EQ(with_line(40, "2.7.1"), "2.7.1");
    EXPECT_EQ(with_line(41, "2.7.1"), "");
    EXPECT_EQ(with_line(3, std::string(23, 'v')), std::string(23, 'v'));
    // A version of 23 characters is the longest accepted; one of 24 gives an empty text, not a
    // shortened one.
    EXPECT_EQ(with_line(3, std::string(24, 'v')), "");
    write_file(www.file("app.js"), std::string(2000, 'x') + "\nWEB_VERSIE = \"9\"\n");
    EXPECT_EQ(daemon_web_version(www.path()), "9") << "a long line counts as several but is skipped";
}

class DaemonProcessTest : public ::testing::Test {};

TEST_F(DaemonProcessTest, StartsWritesSettingsAndStopsCleanly)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", EVENTUALLY)) << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("ruzo (firmware V1.2.24) luistert op poort " + std::to_string(d.port) +
                                   " (www " + d.www_dir + ", data " + d.data_dir + ") NEPBORDJE"),
              std::string::npos);
    std::string settings = d.data_dir + "/instellingen.json";
    EXPECT_FALSE(file_exists(settings)) << "not before the 2 s debounce";
    ASSERT_TRUE(wait_until([&] { return file_exists(settings); }, EVENTUALLY));
    JsonPtr saved(cJSON_Parse(read_file(settings).c_str()));
    ASSERT_TRUE(saved);
    const cJSON* a = saved->child;
    // Walks both lists in step, so the saved keys must have the order of the defaults. If the file
    // runs out first, a becomes null and the assertion fails; extra keys after the last default go
    // unnoticed.
    for (const cJSON* b = cfg_defaults()->child; b; b = b->next, a = a ? a->next : nullptr)
        ASSERT_TRUE(a && std::string(a->string) == b->string) << b->string;
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_NE(d.stderr_text().find("ruzo gestopt"), std::string::npos);
}

TEST_F(DaemonProcessTest, StopSavesAPendingChangeBeforeTheLastLine)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", EVENTUALLY)) << d.stderr_text();
    // The volume reset at start-up is pending: a stop right away must still save it.
    EXPECT_EQ(d.stop(SIGINT), 0);
    // stop returned the exit status, so the process has ended and the file needs no waiting for.
    EXPECT_TRUE(file_exists(d.data_dir + "/instellingen.json"));
    EXPECT_NE(d.stderr_text().find("ruzo gestopt"), std::string::npos);
}

// A REST change through curl; the HTTP status.
int rest_change(Daemon& d, const std::string& method, const std::string& path, const std::string& body)
{
    std::string out;
    // curl drops the answer's body and prints just the status code, so out holds a number such as
    // 200. Without a connection it prints 000, which becomes 0 and matches no expected status.
    run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "-H",
                 "Content-Type: application/json", "--data-binary", body,
                 "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1" + path},
                &out, nullptr);
    return atoi(out.c_str());
}

// Gives -1 when the text does not parse or has no numeric gain. That is no gain the tests set, so
// polling can go on until a real one appears.
double saved_gain(const Daemon& d)
{
    JsonPtr saved(cJSON_Parse(read_file(d.data_dir + "/instellingen.json").c_str()));
    const cJSON* g = cJSON_GetObjectItem(saved.get(), "gain");
    return cJSON_IsNumber(g) ? g->valuedouble : -1;
}

// Place counts from 0 while the REST path counts from 1: "/memories/3" is place 2 here.
std::string saved_memory_name(const Daemon& d, int place)
{
    JsonPtr saved(cJSON_Parse(read_file(d.data_dir + "/geheugens.json").c_str()));
    const cJSON* n = cJSON_GetObjectItem(cJSON_GetArrayItem(saved.get(), place), "naam");
    return cJSON_IsString(n) ? n->valuestring : "";
}

// Started, with the start-up save behind it, so every later write is a test's change.
bool start_settled(Daemon& d)
{
    return start_daemon(d) &&
           wait_until([&] { return file_exists(d.data_dir + "/instellingen.json"); }, EVENTUALLY);
}

// With a change every 1.5 s the 2 s debounce never runs out, so only an upper limit on the delay
// can cause a write. With the limit at 10 s the seventh change, sent at 9 s, is the last one
// before it.
TEST_F(DaemonProcessTest, SteadyChangesReachTheFileWithinTenSeconds)
{
    Daemon d;
    ASSERT_TRUE(start_settled(d)) << d.stderr_text();
    auto first = std::chrono::steady_clock::now();
    double seen_at_s = -1;
    // A change every 1.5 s for 15 s; each keeps the 2 s debounce from running out.
    for (int i = 1; i <= 10 && seen_at_s < 0; i++) {
        ASSERT_EQ(rest_change(d, "PATCH", "/tuner", "{\"gainDb\":" + std::to_string(i) + "}"), 200);
        // Counted from the first change, not the previous one, so the time curl takes does not add
        // up over the rounds.
        auto next = first + std::chrono::milliseconds(1500 * i);
        while (std::chrono::steady_clock::now() < next && seen_at_s < 0) {
            if (double g = saved_gain(d); g >= 1 && g <= 10) // the default is 30
                seen_at_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_GE(seen_at_s, 0) << "written while the changes still come";
    // One second of slack above the limit, for the write itself and the polling.
    EXPECT_LE(seen_at_s, 11.0) << "on disk at most 10 s after the first unsaved change";
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonProcessTest, FailedSavesAreRetriedEveryTenSeconds)
{
    Daemon d;
    ASSERT_TRUE(start_settled(d)) << d.stderr_text();
    // Directories where the temporary files go make every save fail, even as root.
    std::filesystem::create_directory(d.data_dir + "/instellingen.json.nieuw");
    std::filesystem::create_directory(d.data_dir + "/geheugens.json.nieuw");
    ASSERT_EQ(rest_change(d, "PATCH", "/tuner", R"({"gainDb":17})"), 200);
    ASSERT_EQ(rest_change(d, "PUT", "/memories/3", R"({"name":"Retry"})"), 200);
    // A save must have failed before the directories go; otherwise the first attempt could succeed
    // and no retry would be tested.
    ASSERT_TRUE(d.wait_for_log("opslaan " + d.data_dir + "/geheugens.json: ", EVENTUALLY));
    std::filesystem::remove(d.data_dir + "/instellingen.json.nieuw");
    std::filesystem::remove(d.data_dir + "/geheugens.json.nieuw");
    // Nothing changes any more: only the retry can write the files.
    EXPECT_TRUE(wait_until([&] { return saved_gain(d) == 17 && saved_memory_name(d, 2) == "Retry"; },
                           std::chrono::seconds(12)));
    // The second search starts one past the first hit, so it finds just a repeat. Two files fail
    // here, yet one notice is expected.
    size_t first = d.stderr_text().find("Settings cannot be saved");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(d.stderr_text().find("Settings cannot be saved", first + 1), std::string::npos) << "one notice";
    EXPECT_EQ(d.stop(), 0);
}

// Both rounds stop with unsaved changes behind a failed save. They differ in whether the
// directories still block the files: if not, the stop saves and exits with 0; if so, it exits with
// 1 and its last line tells of the loss.
TEST_F(DaemonProcessTest, StopSavesWhatAFailedSaveLeftAndReportsALoss)
{
    for (bool still_failing : {false, true}) {
        SCOPED_TRACE(still_failing ? "the flash still fails at the stop" : "the flash works again");
        Daemon d;
        ASSERT_TRUE(start_settled(d)) << d.stderr_text();
        std::filesystem::create_directory(d.data_dir + "/instellingen.json.nieuw");
        std::filesystem::create_directory(d.data_dir + "/geheugens.json.nieuw");
        ASSERT_EQ(rest_change(d, "PATCH", "/tuner", R"({"gainDb":18})"), 200);
        ASSERT_EQ(rest_change(d, "PUT", "/memories/4", R"({"name":"AtStop"})"), 200);
        ASSERT_TRUE(d.wait_for_log("opslaan " + d.data_dir + "/geheugens.json: ", EVENTUALLY));
        // Removed right before the stop, well within the 10 s between retries, so it is the stop
        // that writes the files.
        if (!still_failing) {
            std::filesystem::remove(d.data_dir + "/instellingen.json.nieuw");
            std::filesystem::remove(d.data_dir + "/geheugens.json.nieuw");
        }
        int status = d.stop(SIGTERM);
        if (still_failing) {
            EXPECT_EQ(status, 1) << "a lost change is no clean stop";
            EXPECT_NE(d.stderr_text().find("ruzo gestopt: wijzigingen niet opgeslagen"), std::string::npos);
            EXPECT_NE(saved_gain(d), 18);
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(saved_gain(d), 18);
            EXPECT_EQ(saved_memory_name(d, 3), "AtStop");
        }
    }
}

TEST_F(DaemonProcessTest, BadOptionPrintsUsageAndExitsTwo)
{
    std::string err;
    EXPECT_EQ(run_process({RUZO_BINARY, "-q"}, nullptr, &err), 2);
    // Compares all of stderr, so any extra line fails too. Unlike help, a bad option prints its
    // usage there and not on stdout.
    EXPECT_EQ(err, "ruzo [-p poort] [-w www] [-d data] [-r fir] [-n nepmap]\n");
}

TEST_F(DaemonProcessTest, CorruptSettingsFileDoesNotStopTheDaemon)
{
    Daemon d;
    // The directory and the broken file must exist before the start, when the daemon reads its
    // settings.
    std::filesystem::create_directories(d.data_dir);
    write_file(d.data_dir + "/instellingen.json", "{\"gain\": [[[[");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log(" NEPBORDJE", EVENTUALLY)) << d.stderr_text();
    EXPECT_EQ(d.stop(SIGTERM), 0);
    // The unreadable text is kept unchanged under another name, and the new file starts from the
    // defaults, with gain 30.
    EXPECT_EQ(read_file(d.data_dir + "/instellingen.json.kapot"), "{\"gain\": [[[[");
    JsonPtr saved(cJSON_Parse(read_file(d.data_dir + "/instellingen.json").c_str()));
    EXPECT_EQ(cJSON_GetObjectItem(saved.get(), "gain")->valuedouble, 30);
}

} // namespace
