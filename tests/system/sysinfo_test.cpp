// The system information message from fixtures: the FPGA build date, the uptime texts,
// the network summary and interfaces, and the boot image digest read again after an update.
#include "system/sysinfo.h"

#include "hw/board.h"
#include "hw/regmap.h"
#include "system/firmware.h"
#include "system_fixture.h"

namespace {

std::string str(const cJSON* o, const char* k)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsString(v) ? v->valuestring : "<none>";
}

class Sysinfo : public SystemTest {
protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        // This runner is installed after SystemTest::SetUp, whose recorder sets one that answers
        // "buildhost"; the tests here expect "vuruz".
        HostRunner r;
        r.hostname = [] { return std::string("vuruz"); };
        r.addresses = [] {
            return std::optional<std::vector<HostAddress>>({{"lo", "127.0.0.1", "255.0.0.0", 8},
                                                            {"eth0", "192.168.1.20", "255.255.255.0", 24},
                                                            {"wlan0", "10.1.2.3", "255.255.0.0", 16}});
        };
        host_set_runner(r);
        fake = tree.file("nep");
        ASSERT_EQ(board_open(fake.c_str()), 0);
        fw_storage_init(fake);
        mkdir((fake + "/sd").c_str(), 0755);
    }
    std::string fake;
};

TEST(SysinfoTexts, BuildDateAndUptime)
{
    // The register holds its date as hex digits that read like decimals: 25 06 14 10 gives
    // 2025-06-14, 10 h. Zero has no date in it.
    EXPECT_EQ(sysinfo_build_date(0x25061410), "2025-06-14 10 h");
    EXPECT_EQ(sysinfo_build_date(0), "unknown");
    // 90061 s is 86400 + 3600 + 60 + 1, and the odd second is dropped. 3599 s gives 59 min because
    // minutes are cut, not rounded; a day count of zero is left out but zero hours are shown.
    EXPECT_EQ(sysinfo_uptime_text(90061), "1 d 1 h 1 min");
    EXPECT_EQ(sysinfo_uptime_text(3599), "0 h 59 min");
    EXPECT_EQ(sysinfo_uptime_text(0), "0 h 0 min");
}

TEST_F(Sysinfo, MessageFromTheFixtures)
{
    bank_set_present(true);
    reg_write(reg::BUILD_TIME, 0x25061410);
    reg_write(reg::REVISION, 0xA955938F);
    write_file(tree.file("proc/uptime"), "90061.52 1000.00\n");
    // The gateway is the address as a little-endian hex word: 0101A8C0 holds the bytes C0 A8 01
    // 01, which is 192.168.1.1. Destination 00000000 marks the default route.
    write_file(tree.file("proc/net/route"),
               "Iface\tDestination\tGateway\tFlags\neth0\t00000000\t0101A8C0\t0003\n");
    write_file(tree.file("etc/resolv.conf"), "nameserver 9.9.9.9\nnameserver 1.1.1.1\n");
    // Only eth0 gets a directory here, so "netinfo" lists eth0 alone, while "net_now" also names
    // wlan0 from the runner's address list.
    mkdir(tree.file("sys/class/net/eth0").c_str(), 0755);
    write_file(tree.file("sys/class/net/eth0/address"), "02:11:22:12:34:56\n");
    write_file(tree.file("sys/class/net/eth0/operstate"), "up\n");
    write_file(tree.file("sys/class/net/eth0/speed"), "100\n");
    sysinfo_set_web_version("W7");
    JsonPtr m = sysinfo_build();
    EXPECT_EQ(str(m.get(), "t"), "sys");
    EXPECT_EQ(str(m.get(), "datum"), "2025-06-14 10 h");
    EXPECT_EQ(str(m.get(), "commit"), "a955938f");
    EXPECT_EQ(str(m.get(), "versie"), "V1.2.24");
    EXPECT_EQ(str(m.get(), "uptime"), "1 d 1 h 1 min");
    // The summary leaves out the loopback address and names just the first of the two name
    // servers.
    EXPECT_EQ(str(m.get(), "net_now"), "eth0 192.168.1.20/24 · wlan0 10.1.2.3/16 · gw 192.168.1.1 · dns 9.9.9.9");
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(m.get(), "netinfo")),
              R"({"ifs":[{"n":"eth0","mac":"02:11:22:12:34:56","up":true,"mbit":100,"ip":"192.168.1.20/24"}],)"
              R"("gw":"192.168.1.1","dns":["9.9.9.9","1.1.1.1"],"host":"vuruz"})");
    EXPECT_EQ(str(m.get(), "web"), "W7");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(m.get(), "rtsp_port"), nullptr) << "no RTSP server";
    sysinfo_set_rtsp_port(8554);
    m = sysinfo_build();
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(m.get(), "rtsp_port")), "8554");

    // The sources change between two builds without any invalidation, so the date, uptime and
    // network must be read afresh for each message.
    reg_write(reg::BUILD_TIME, 0);
    write_file(tree.file("proc/uptime"), "3599.9 1.0\n");
    unlink(tree.file("etc/resolv.conf").c_str());
    m = sysinfo_build();
    EXPECT_EQ(str(m.get(), "datum"), "unknown");
    EXPECT_EQ(str(m.get(), "uptime"), "0 h 59 min");
    EXPECT_EQ(str(m.get(), "net_now"), "eth0 192.168.1.20/24 · wlan0 10.1.2.3/16 · gw 192.168.1.1 · geen DNS");

    // Without a register bank the date is "-", unlike the "unknown" of a bank whose build time is
    // zero.
    bank_set_present(false);
    m = sysinfo_build();
    EXPECT_EQ(str(m.get(), "datum"), "-");
    EXPECT_EQ(str(m.get(), "commit"), "-");
    EXPECT_EQ(str(m.get(), "versie"), "V1.2.24 (old FPGA card without register bank)");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(m.get(), "k3d"), nullptr);
}

TEST_F(Sysinfo, BootDigestIsReadFromTheCardDirectoryOnceUntilInvalidated)
{
    write_file(fake + "/sd/BOOT.bin", "one");
    write_file(fake + "/sd/bouwinfo.txt", "datum=x\nwns=0.042\n");
    JsonPtr m = sysinfo_build();
    std::string md5_one;
    // printf adds no newline, so the sum covers the same three bytes as the file. The newline that
    // cut leaves behind goes with the resize to eight characters.
    run_process({"/bin/sh", "-c", "printf one | md5sum | cut -c1-8"}, &md5_one, nullptr);
    md5_one.resize(8);
    EXPECT_EQ(str(m.get(), "boot_md5"), md5_one);
    EXPECT_EQ(str(m.get(), "wns"), "0.042 ns");
    write_file(fake + "/sd/BOOT.bin", "two");
    EXPECT_EQ(str(sysinfo_build().get(), "boot_md5"), md5_one) << "cached";
    sysinfo_invalidate();
    EXPECT_NE(str(sysinfo_build().get(), "boot_md5"), md5_one);
    // The invalidation after the unlink is needed, since the cached digest would otherwise hide
    // that the file is gone.
    unlink((fake + "/sd/BOOT.bin").c_str());
    sysinfo_invalidate();
    EXPECT_EQ(str(sysinfo_build().get(), "boot_md5"), "-");
}

} // namespace
