// Network configuration through the recorder: the commands for DHCP and a fixed address,
// refusals that run nothing, host names, the MAC texts and the stored MAC file.
#include "system/network.h"

#include "hw/board.h"
#include "system_fixture.h"

namespace {

// Feeds settings to the network code and compares the commands, files and notices that come out
// with the expected texts. Settings go in through the normal check or around it; the configure
// calls and mac_store then act on them, while the fixture records commands instead of running them
// and keeps files under a temporary tree. Cases in a loop share that fixture, so what an earlier
// case recorded or wrote is cleared before the next. The first thing that decides is whether
// changes are allowed at all: on a real board, and for the network itself only when it is managed.
class Network : public SystemTest {
protected:
    void set_net(const char* json)
    {
        JsonPtr v(cJSON_Parse(json));
        JsonPtr clean = cfg_validate("net", v.get());
        // A fatal check in a helper leaves only the helper, so after a refused setting the test
        // itself goes on.
        ASSERT_TRUE(clean);
        cfg_set_json("net", clean.get());
    }
    // Stores members as given, past the setting's check: the apply step checks again what
    // it hands to commands and files, whatever put it there.
    void store_net_unchecked(const char* json)
    {
        // Starts from a copy of the defaults, so members a case leaves out keep their default and
        // the shared defaults stay unchanged.
        JsonPtr net(cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(cfg_defaults(), "net"), true));
        JsonPtr given(cJSON_Parse(json));
        const cJSON* m;
        // Replacing works only for members the defaults have; other names are not added. Each
        // value is copied because the given tree still owns its own.
        cJSON_ArrayForEach(m, given.get())
            cJSON_ReplaceItemInObjectCaseSensitive(net.get(), m->string, cJSON_Duplicate(m, true));
        cfg_set_json("net", net.get());
    }
};

struct NetCase {
    const char* net;
    std::vector<std::string> commands;
    const char* resolv; // nullptr: the file is left alone
    const char* notice;
};

TEST_F(Network, ConfiguresDhcpOrAFixedAddressAndRefusesBadAddresses)
{
    on_the_board();
    // With DHCP a bad address is ignored. With a fixed address, a bad gateway or name server is
    // left out on its own: the address is still set and the old default route removed. A bad
    // address or mask stops everything before the first command, so the interface is never left
    // half configured.
    const NetCase cases[] = {
        {R"({"dhcp":true,"ip":"garbage"})", {"udhcpc -i eth0 -b -q -S >/dev/null 2>&1 &"}, nullptr, nullptr},
        {R"({"dhcp":false,"ip":"192.168.1.20","mask":"255.255.255.0","gw":"192.168.1.1","dns":"9.9.9.9"})",
         {"ifconfig eth0 192.168.1.20 netmask 255.255.255.0 up", "route del default >/dev/null 2>&1",
          "route add default gw 192.168.1.1 eth0"},
         "nameserver 9.9.9.9\n", nullptr},
        {R"({"dhcp":false,"ip":"10.0.0.2","mask":"255.0.0.0","gw":"x; reboot","dns":"1.2.3"})",
         {"ifconfig eth0 10.0.0.2 netmask 255.0.0.0 up", "route del default >/dev/null 2>&1"}, nullptr, nullptr},
        {R"({"dhcp":false,"ip":"192.168.1.20 ; reboot","mask":"255.255.255.0"})", {}, nullptr,
         "bad: Network: IP address or mask is invalid, nothing changed"},
        {R"({"dhcp":false,"ip":"192.168.1.256","mask":"255.255.255.0"})", {}, nullptr,
         "bad: Network: IP address or mask is invalid, nothing changed"},
        {R"({"dhcp":false,"ip":"1.2.3.4","mask":""})", {}, nullptr,
         "bad: Network: IP address or mask is invalid, nothing changed"},
    };
    for (const NetCase& c : cases) {
        commands.clear();
        recorded_notices().clear();
        // A file left by an earlier case would hide that this one wrote none.
        unlink(tree.file("etc/resolv.conf").c_str());
        store_net_unchecked(c.net);
        net_configure();
        // Compares the whole list, so the order counts and an extra command fails too.
        EXPECT_EQ(commands, c.commands) << c.net;
        if (c.resolv)
            EXPECT_EQ(read_file(tree.file("etc/resolv.conf")), c.resolv) << c.net;
        else
            EXPECT_FALSE(file_exists(tree.file("etc/resolv.conf"))) << c.net;
        if (c.notice)
            EXPECT_EQ(recorded_notices(), std::vector<std::string>{c.notice}) << c.net;
        else
            EXPECT_TRUE(recorded_notices().empty()) << c.net;
    }
}

TEST_F(Network, ChangesNothingOffTheBoardOrWhenNotManaged)
{
    set_net(R"({"dhcp":true,"host":"orb"})");
    EXPECT_EQ(net_configure(), -1); // no ad9361-phy: a PC
    EXPECT_EQ(hostname_configure(), -1);
    EXPECT_EQ(mac_store(std::string("12:34:56")), -1);
    // From here the board is present, so the refusal can only come from "managed" being false.
    on_the_board();
    set_net(R"({"managed":false,"dhcp":true})");
    EXPECT_EQ(net_configure(), -1);
    // Nothing was cleared in between, so this covers the calls off the board as well.
    EXPECT_TRUE(commands.empty());
    EXPECT_FALSE(file_exists(paths.mac_file));
}

// The app tells the services once the simulated board is open: even with an AD936x found
// nothing runs, and a MAC change is answered as a demonstration.
TEST_F(Network, TheSimulatedBoardChangesNothingAndAnswersAsADemonstration)
{
    on_the_board();
    TempDir sim;
    ASSERT_EQ(board_open(sim.path().c_str()), 0);
    EXPECT_FALSE(host_changes_allowed());
    LogCapture log;
    set_net(R"({"managed":true,"dhcp":true,"host":"orb"})");
    EXPECT_EQ(net_configure(), -1);
    EXPECT_EQ(hostname_configure(), -1);
    // Unlike the case without a board, which gives -1, the demonstration answers 0 with a notice
    // but still writes no file.
    EXPECT_EQ(mac_store(std::string("12:34:56")), 0);
    EXPECT_TRUE(commands.empty());
    EXPECT_FALSE(file_exists(paths.mac_file));
    EXPECT_EQ(recorded_notices(), std::vector<std::string>{"MAC address 02:11:22:12:34:56 (demo: not applied)"});
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("ad9361"), std::string::npos) << "a demonstration is no missing board: " << line;
}

TEST_F(Network, HostNamesOfTheRightFormAreAppliedOnce)
{
    on_the_board();
    // A host name label holds at most 63 characters, so this one just fits and one more letter
    // makes it too long.
    const std::string n63(63, 'a');
    // A name of the wrong form is replaced as a whole by "vuruz", not repaired: an underscore, a
    // hyphen at either end, an empty text or shell characters are each enough. Capitals are kept.
    const struct {
        std::string host, applied;
    } cases[] = {{"orb-rx-2", "orb-rx-2"}, {n63, n63},       {"orb_rx", "vuruz"}, {n63 + "b", "vuruz"},
                 {"-orb", "vuruz"},      {"orb-", "vuruz"}, {"", "vuruz"},       {"a$(id)", "vuruz"},
                 {"Z9", "Z9"}};
    for (const auto& c : cases) {
        // Starts from a name no case asks for, so the first call has something to change.
        host = "other";
        commands.clear();
        JsonPtr net(cJSON_CreateObject());
        cJSON_AddStringToObject(net.get(), "host", c.host.c_str());
        store_net_unchecked(json_print(net.get()).c_str());
        hostname_configure();
        std::string etc = host_quote(paths.etc + "/hostname");
        ASSERT_EQ(commands.size(), 1u) << c.host;
        // The name goes into the command without quotes, three times, which is why only letters,
        // digits and inner hyphens may get this far. The path is quoted.
        EXPECT_EQ(commands[0], "hostname " + c.applied + " && echo " + c.applied + " > " + etc +
                                   " && (avahi-set-host-name " + c.applied + " >/dev/null 2>&1 &)");
        hostname_configure(); // the same name again
        EXPECT_EQ(commands.size(), 1u) << c.host;
    }
}

TEST_F(Network, MacTextsStoreTheAddressInItsBlock)
{
    on_the_board();
    // Three bytes are put behind the fixed 02:11:22; a full address must already begin with it, so
    // 02:11:23 is refused. Separators may differ, repeat or be absent, and capitals become lower
    // case. A separator inside a byte, as in "1 2:34:56", or a colon at the end makes the text
    // invalid, though outer spaces do not.
    const struct {
        const char* text;
        const char* mac; // nullptr: invalid
    } cases[] = {{"12:34:56", "02:11:22:12:34:56"},          {"12-34-56", "02:11:22:12:34:56"},
                 {"123456", "02:11:22:12:34:56"},            {" 12 34 56 ", "02:11:22:12:34:56"},
                 {"02:11:22:12:34:56", "02:11:22:12:34:56"}, {"AB.cd..EF", "02:11:22:ab:cd:ef"},
                 {"02:11:23:12:34:56", nullptr},             {"1:23:45", nullptr},
                 {"12:34", nullptr},                         {"12:34:56:", nullptr},
                 {"1 2:34:56", nullptr},                     {"12:34:56:78:9a:bc:de", nullptr},
                 {"12:34:5g", nullptr}};
    for (const auto& c : cases) {
        recorded_notices().clear();
        commands.clear();
        // Without this, the file of an earlier valid case would still be there when an invalid one
        // is checked.
        unlink(paths.mac_file.c_str());
        int rc = mac_store(std::string(c.text));
        if (!c.mac) {
            EXPECT_EQ(rc, -1) << c.text;
            ASSERT_EQ(recorded_notices().size(), 1u) << c.text;
            EXPECT_NE(recorded_notices()[0].find("is invalid: give the last three bytes"), std::string::npos);
            EXPECT_TRUE(commands.empty());
            EXPECT_FALSE(file_exists(paths.mac_file));
            continue;
        }
        EXPECT_EQ(rc, 0) << c.text;
        EXPECT_EQ(read_file(paths.mac_file), std::string(c.mac) + "\n") << c.text;
        ASSERT_EQ(commands.size(), 1u);
        // The semicolon right after the address shows that nothing else was added to it.
        EXPECT_NE(commands[0].find("ifconfig eth0 hw ether " + std::string(c.mac) + ";"), std::string::npos);
        // This is the file the MAC hand-over waits for, so the two names must stay the same.
        EXPECT_NE(commands[0].find("touch " + host_quote(run_dir() + "/orb-mac-klaar")), std::string::npos);
        EXPECT_EQ(commands[0].find("usb_mac.sh"), std::string::npos) << "no helper script in the fixture";
        EXPECT_EQ(recorded_notices().back(), "MAC address " + std::string(c.mac) +
                                                 " stored. Ethernet restarts; with DHCP the IP address may change");
    }
    EXPECT_EQ(mac_store(std::nullopt), 0); // random
    std::string mac = read_file(paths.mac_file);
    // Six bytes in hex with five colons are 17 characters, and the newline makes 18. Only the last
    // three bytes are random.
    EXPECT_EQ(mac.size(), 18u);
    EXPECT_EQ(mac.substr(0, 9), "02:11:22:");
}

TEST_F(Network, HelperScriptRunsOnlyWhenNobodyElseCanWriteIt)
{
    on_the_board();
    mkdir(tree.file("tmp/orb-sw").c_str(), 0755);
    // mkdir's mode is cut by the umask; chmod sets it exactly. The directories matter as much as
    // the script, since whoever can write in one can replace the file.
    chmod(tree.file("tmp/orb-sw").c_str(), 0755);
    chmod(tree.file("tmp").c_str(), 0755);
    write_file(tree.file("tmp/orb-sw/usb_mac.sh"), "true\n");
    for (mode_t mode : {0644, 0666}) {
        chmod(tree.file("tmp/orb-sw/usb_mac.sh").c_str(), mode);
        commands.clear();
        mac_store(std::string("12:34:56"));
        ASSERT_EQ(commands.size(), 1u);
        bool runs = commands[0].find("sh " + host_quote(tree.file("tmp/orb-sw/usb_mac.sh"))) != std::string::npos;
        // The files belong to whoever runs the tests, so the script is accepted only when that is
        // root, and then only with mode 0644; 0666 lets others write it.
        EXPECT_EQ(runs, mode == 0644 && geteuid() == 0) << mode;
    }
}

TEST_F(Network, DhcpInUseFollowsTheSystemWhenNotManaged)
{
    // The stored "dhcp" stays false throughout, so the true below can only come from the
    // interfaces file.
    set_net(R"({"managed":false,"dhcp":false})");
    EXPECT_FALSE(net_dhcp_in_use()); // no file
    write_file(tree.file("etc/network/interfaces"), "auto eth0\niface eth0 inet dhcp\n");
    EXPECT_TRUE(net_dhcp_in_use());
    write_file(tree.file("etc/network/interfaces"), "iface eth0 inet static\n");
    EXPECT_FALSE(net_dhcp_in_use());
}

// At start-up an unmanaged network's stored "dhcp" takes the system's state, so the REST
// network object and the page do not claim a DHCP the system does not run.
TEST_F(Network, LoadTakesTheSystemsDhcpStateIntoAnUnmanagedNetwork)
{
    // Managed cases keep the stored value even where the file says the opposite; unmanaged ones
    // take the file's, and a missing file counts as no DHCP.
    struct Case {
        const char* stored;
        const char* interfaces; // nullptr: no file
        bool dhcp;
    } cases[] = {
        {R"({"managed":false,"dhcp":true})", "iface eth0 inet static\n", false},
        {R"({"managed":false,"dhcp":true})", nullptr, false},
        {R"({"managed":false,"dhcp":false})", "auto eth0\niface eth0 inet dhcp\n", true},
        {R"({"managed":true,"dhcp":false})", "iface eth0 inet dhcp\n", false},
        {R"({"managed":true,"dhcp":true})", "iface eth0 inet static\n", true},
    };
    mkdir(tree.file("data").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + (c.interfaces ? c.interfaces : "(no file)"));
        unlink(tree.file("etc/network/interfaces").c_str());
        if (c.interfaces)
            write_file(tree.file("etc/network/interfaces"), c.interfaces);
        write_file(tree.file("data/instellingen.json"), std::string(R"({"net":)") + c.stored + "}");
        // The directory must be set before the load, which reads the settings file from it.
        cfg_set_data_dir(tree.file("data"));
        cfg_load();
        JsonPtr net = cfg_get_json("net");
        // This is the check on the take-over itself: net_dhcp_in_use looks at the system for an
        // unmanaged network anyway and would be right without it.
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.get(), "dhcp")), c.dhcp);
        EXPECT_EQ(net_dhcp_in_use(), c.dhcp);
    }
}

TEST_F(Network, InfoShowsConfiguredAndCurrentState)
{
    set_net(R"({"dhcp":false,"ip":"192.168.1.20","gw":"192.168.1.1","host":"orb"})");
    HostRunner r;
    r.hostname = [] { return std::string("orb"); };
    // The loopback address is in the list to show that the result leaves it out.
    r.addresses = [] {
        return std::optional<std::vector<HostAddress>>(
            {{"lo", "127.0.0.1", "255.0.0.0", 8}, {"eth0", "192.168.1.20", "255.255.255.0", 24}});
    };
    host_set_runner(r);
    mkdir(tree.file("sys/class/net/eth0").c_str(), 0755);
    write_file(tree.file("sys/class/net/eth0/address"), "02:11:22:12:34:56\n");
    // Only the second row is a default route; its 0101A8C0 reads backwards as 192.168.1.1.
    write_file(tree.file("proc/net/route"), "Iface\tDestination\tGateway\tFlags\neth0\t0001A8C0\t00000000\t0001\n"
                                            "eth0\t00000000\t0101A8C0\t0003\n");
    // Two servers are listed and the first one is reported. The configured "dns" stays empty,
    // which shows the two are kept apart.
    write_file(tree.file("etc/resolv.conf"), "# x\nnameserver 9.9.9.9\nnameserver 1.1.1.1\n");
    JsonPtr info = net_info();
    // Compares the printed text, so the order of the members is fixed as well. The outer members
    // are the settings, with the mask filled in although it was not given; "current" holds what
    // the system reports.
    EXPECT_EQ(json_print(info.get()),
              R"({"dhcp":false,"ip":"192.168.1.20","mask":"255.255.255.0","gateway":"192.168.1.1","dns":"",)"
              R"("hostname":"orb","current":{"interfaces":[{"name":"eth0","mac":"02:11:22:12:34:56",)"
              R"("ip":"192.168.1.20","mask":"255.255.255.0"}],"ip":"192.168.1.20","mask":"255.255.255.0",)"
              R"("gateway":"192.168.1.1","dns":"9.9.9.9","hostname":"orb"}})");
}

} // namespace
