// The Avahi service files: valid against Avahi's own DTD, read back by a real XML parser,
// following the ports, rewritten only on a change, withdrawn at stop; and a daemon on the
// simulated board that writes them inside its folder and nowhere else.
#include "system/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "system_fixture.h"

namespace {

// Taken by tools/install-deps from Debian's avahi-daemon, unpacked and never installed.
constexpr const char* AVAHI_DTD = RUZO_SOURCE_DIR "/.cache/avahi/usr/share/avahi/avahi-service.dtd";

// What xmllint says of file against Avahi's DTD: "" when it is valid.
std::string dtd_errors(const std::string& file)
{
    // A missing DTD comes back as an error text, so a caller that compares with "" fails instead
    // of passing without validation.
    if (!file_exists(AVAHI_DTD))
        return std::string("no ") + AVAHI_DTD + ": run tools/install-deps";
    std::string out, err;
    int rc = run_process({"xmllint", "--noout", "--dtdvalid", AVAHI_DTD, file}, &out, &err);
    return rc == 0 ? "" : "xmllint " + std::to_string(rc) + ": " + out + err;
}

// The text xpath selects in file, as libxml2 parses it.
std::string xml_value(const std::string& file, const std::string& xpath)
{
    std::string out;
    // XPath's string() gives the text of the first matching node with entities resolved, and ""
    // when nothing matches, so a missing element shows up as a wrong value.
    run_process({"xmllint", "--xpath", "string(" + xpath + ")", file}, &out, nullptr);
    // xmllint ends its output with a newline that is not part of the value.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Every regular file under dir with its size and modification time, by path.
std::map<std::string, std::string> files_under(const std::string& dir)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A folder that does not exist counts as empty, so a caller can compare before and after even
    // on a host without it.
    if (!std::filesystem::exists(dir, ec))
        return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        struct stat st{};
        // lstat records a symbolic link itself and not its target. The inode is in the stamp
        // because a file replaced by a rename gets another one, even when size and time happen to
        // agree.
        if (lstat(e.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            files[e.path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                       std::to_string(st.st_mtim.tv_nsec) + "#" + std::to_string(st.st_ino);
    }
    return files;
}

// Paths relative to dir, sorted because the map is ordered by path. dir must come without a
// trailing slash: the +1 skips the one separator.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& [path, stamp] : files_under(dir))
        names.push_back(path.substr(dir.size() + 1));
    return names;
}

// One service file as a player's browser would see it.
struct Announced {
    std::string file, name, type, port, txt;
};

Announced read_announced(const std::string& dir, const std::string& file)
{
    std::string path = dir + "/" + file;
    return {file, xml_value(path, "/service-group/name"), xml_value(path, "/service-group/service/type"),
            xml_value(path, "/service-group/service/port"), xml_value(path, "/service-group/service/txt-record")};
}

// Compares the whole folder, so a file too many fails just like a missing one. names_in is sorted,
// which is why the expected names are sorted first.
void expect_announced(const std::string& dir, const std::vector<Announced>& expected)
{
    std::vector<std::string> files;
    for (const Announced& a : expected)
        files.push_back(a.file);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(names_in(dir), files);
    for (const Announced& a : expected) {
        EXPECT_EQ(dtd_errors(dir + "/" + a.file), "") << a.file;
        Announced got = read_announced(dir, a.file);
        EXPECT_EQ(got.name, a.name) << a.file;
        EXPECT_EQ(got.type, a.type) << a.file;
        EXPECT_EQ(got.port, a.port) << a.file;
        EXPECT_EQ(got.txt, a.txt) << a.file;
    }
}

// Without an RTSP port the page's file alone is expected. Both RTSP entries share one port and
// differ in name and path. "%h" stays literal here, since it is Avahi that puts the host name in
// its place.
std::vector<Announced> page_and_streams(int http_port, std::optional<int> rtsp_port)
{
    std::vector<Announced> a{{"ruzo-http.service", "%h", "_http._tcp", std::to_string(http_port), "path=/"}};
    if (rtsp_port) {
        a.push_back({"ruzo-rtsp.service", "%h", "_rtsp._tcp", std::to_string(*rtsp_port), "path=/"});
        a.push_back({"ruzo-rtsp-audio.service", "%h sound", "_rtsp._tcp", std::to_string(*rtsp_port), "path=/audio"});
    }
    return a;
}

class Discovery : public SystemTest {
protected:
    std::string dir() const { return paths.avahi_services; }
};

TEST_F(Discovery, AnnouncesThePageAndTheStreamsOnTheirPortsAndFollowsThem)
{
    struct Case {
        int http_port;
        std::optional<int> rtsp_port;
    };
    // The cases share one folder, so each publish starts from the files of the one before: the
    // third must take both RTSP files away, the fourth must bring them back, and the last has the
    // highest port there is.
    const Case cases[] = {{80, 554}, {8080, 8554}, {8080, std::nullopt}, {9090, 554}, {9090, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.http_port) + " " + std::to_string(c.rtsp_port.value_or(0)));
        EXPECT_EQ(discovery_publish({c.http_port, c.rtsp_port}), 0);
        expect_announced(dir(), page_and_streams(c.http_port, c.rtsp_port));
    }
}

TEST_F(Discovery, RewritesOnlyTheFilesWhoseContentChanges)
{
    ASSERT_EQ(discovery_publish({8080, 8554}), 0);
    auto first = files_under(dir());
    ASSERT_EQ(discovery_publish({8080, 8554}), 0);
    // The stamps hold time and inode, so writing the same bytes again would also fail here.
    EXPECT_EQ(files_under(dir()), first);

    // Another RTSP port: the page's file stays the very same file.
    ASSERT_EQ(discovery_publish({8080, 9554}), 0);
    auto second = files_under(dir());
    const std::string page = dir() + "/ruzo-http.service";
    EXPECT_EQ(second[page], first[page]);
    for (const char* f : {"ruzo-rtsp.service", "ruzo-rtsp-audio.service"})
        EXPECT_EQ(read_announced(dir(), f).port, "9554") << f;
}

TEST_F(Discovery, WithdrawsOnlyItsOwnFilesAndLeavesNoTemporaryOne)
{
    // A service file of somebody else, put there first; withdrawing must leave its name and
    // content alone.
    write_file(dir() + "/ssh.service", "<service-group/>\n");
    ASSERT_EQ(discovery_publish({8080, 8554}), 0);
    for (const std::string& f : names_in(dir()))
        EXPECT_EQ(f.find(".nieuw"), std::string::npos) << f;
    discovery_withdraw();
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"ssh.service"});
    EXPECT_EQ(read_file(dir() + "/ssh.service"), "<service-group/>\n");
}

TEST_F(Discovery, ReadableByAvahiWhateverTheUmask)
{
    // Under umask 077 a file created with 0644 ends up as 0600. The umask belongs to the whole
    // process, so it is put back before an assertion can leave the test.
    mode_t old = umask(077);
    int rc = discovery_publish({8080, 8554});
    umask(old);
    ASSERT_EQ(rc, 0);
    for (const std::string& f : names_in(dir())) {
        struct stat st{};
        ASSERT_EQ(stat((dir() + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
    }
}

TEST_F(Discovery, WithoutItsDirectoryFailsAndCreatesNothing)
{
    HostPaths p = paths;
    // The parent folder is missing too, so creating even one level of the path would show in the
    // check on "no-avahi".
    p.avahi_services = tree.file("no-avahi/services");
    host_set_paths(p);
    LogCapture log;
    EXPECT_EQ(discovery_publish({8080, 8554}), -1);
    EXPECT_FALSE(file_exists(tree.file("no-avahi")));
    EXPECT_TRUE(log.contains("avahi: " + tree.file("no-avahi/services/ruzo-http.service") + " niet geschreven"));
}

TEST_F(Discovery, EscapesEveryTextAndLeavesOutControlBytes)
{
    struct Case {
        std::string given, parsed;
    };
    // Markup must come back as the same text: "&amp;" has to be escaped once more to return as
    // five characters. Control bytes disappear without a blank in their place, so newline, CR,
    // tab, 0x01 and 0x7f turn the sixth text into "lineendtab". The two-byte UTF-8 letters stay
    // whole.
    const Case cases[] = {
        {"plain", "plain"},
        {"a<b>c", "a<b>c"},
        {"R&D \"lab\" 'roof'", "R&D \"lab\" 'roof'"},
        {"</name><service>", "</name><service>"},
        {"&amp;", "&amp;"},
        {"line\nend\r\ttab\x01\x7f", "lineendtab"},
        {"PA3RUZ \xc3\xa9t\xc3\xa9", "PA3RUZ \xc3\xa9t\xc3\xa9"},
    };
    const std::string file = tree.file("one.service");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // The same text goes into the name and two records. The prefixes "path=" and "u=" show
        // that the records stay separate and in order; XPath counts them from 1.
        write_file(file, discovery_service_xml({c.given, "_http._tcp", 80, {"path=" + c.given, "u=" + c.given}}));
        EXPECT_EQ(dtd_errors(file), "");
        EXPECT_EQ(xml_value(file, "/service-group/name"), c.parsed);
        EXPECT_EQ(xml_value(file, "/service-group/service/txt-record[1]"), "path=" + c.parsed);
        EXPECT_EQ(xml_value(file, "/service-group/service/txt-record[2]"), "u=" + c.parsed);
    }
}

// The daemon on the simulated board: its service files lie under its folder, carry its
// ports, validate, and go at stop; nothing else outside its folder and its data directory is
// written, and the host's /etc/avahi/services stays as it was.
TEST(DiscoveryDaemon, WritesInsideTheSimulatedBoardOnlyAndWithdrawsAtStop)
{
    const std::string host_services = "/etc/avahi/services";
    auto host_before = files_under(host_services);
    int rtsp_port = reserve_test_port();
    Daemon d({}, {"RUZO_RTSP_POORT=" + std::to_string(rtsp_port)});
    // Taken before the start, so that the loop below can pass over files the daemon did not touch.
    auto tree_before = files_under(d.root.path());
    ASSERT_TRUE(start_daemon(d));

    const std::string services = d.fake_dir + "/etc/avahi/services";
    ASSERT_TRUE(wait_until([&] { return names_in(services).size() == 3; }, EVENTUALLY)) << d.stderr_text();
    expect_announced(services, page_and_streams(d.port, rtsp_port));
    for (const auto& [path, stamp] : files_under(d.root.path())) {
        if (tree_before.count(path) && tree_before[path] == stamp)
            continue;
        // rfind with position 0 is a prefix test. The added slash keeps a sibling whose name
        // merely begins with the folder's name from counting as inside.
        bool inside = path.rfind(d.fake_dir + "/", 0) == 0 || path.rfind(d.data_dir + "/", 0) == 0 ||
                      path == d.root.file("stderr.log");
        EXPECT_TRUE(inside) << path;
        if (path.find(".service") != std::string::npos) {
            EXPECT_EQ(path.rfind(services + "/", 0), 0u) << path;
        }
    }

    EXPECT_EQ(d.stop(), 0);
    // No waiting here: the files must be gone by the time stop() returns.
    EXPECT_EQ(names_in(services), std::vector<std::string>{});
    EXPECT_EQ(files_under(host_services), host_before);
}

} // namespace
