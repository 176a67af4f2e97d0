/*
 * Checks the code that finds IIO devices by name and reads and writes their attributes as text
 * files, along with the radio functions built on it: LO, sample rate, FIR, temperatures and RF
 * input. A test builds a small device tree, points the module at it with iio_set_roots and lets
 * iio_open_devices pick the directories before it uses attributes. Other tests switch to a fake
 * directory or a simulated board, where the rules for missing files differ. Device directories,
 * hooks and radio settings are module state shared between tests, so the fixture resets them on
 * both sides.
 */
#include "hw/iio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "hw/board.h"
#include "hw/regmap.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A fake sysfs device tree and debugfs in a temporary directory.
class IioTest : public ::testing::Test {
protected:
    // The roots are set after the resets, so that a reset cannot undo them.
    void SetUp() override
    {
        iio_reset_for_test();
        board_reset_for_test();
        devices = dir.file("devices");
        debug = dir.file("debug");
        fs::create_directories(devices);
        fs::create_directories(debug);
        iio_set_roots(devices, debug);
    }
    void TearDown() override
    {
        iio_reset_for_test();
        board_reset_for_test();
    }

    // Adds "iio:deviceN" (or another entry name) with the given name file content.
    std::string add_device(const std::string& entry, const std::string& name_text)
    {
        std::string d = devices + "/" + entry;
        fs::create_directories(d);
        write_file(d + "/name", name_text);
        return d;
    }

    // The usual board: XADC, transceiver, and its debug entries.
    std::string add_board()
    {
        // Returns the transceiver's directory. Tests that need the RF input choice create the
        // matching directory under debug themselves.
        std::string xadc = add_device("iio:device0", "xadc\n");
        write_file(xadc + "/in_temp0_raw", "2500\n");
        write_file(xadc + "/in_temp0_offset", "-2219\n");
        write_file(xadc + "/in_temp0_scale", "123.040771484\n");
        std::string ad = add_device("iio:device1", "ad9361-phy\n");
        // Opening settles the directories, not the attributes: tests add attribute files after
        // this call and the module still sees them.
        EXPECT_EQ(iio_open_devices(), 0);
        return ad;
    }

    // The attributes a FIR load writes, empty, and an empty FIR directory; returns the latter.
    std::string add_fir_attributes(const std::string& ad)
    {
        // These have to exist beforehand, because a write to a board attribute does not create the
        // file.
        for (const char* a : {"in_voltage0_gain_control_mode", "in_voltage0_hardwaregain",
                              "in_voltage_filter_fir_en", "filter_fir_config"})
            write_file(ad + "/" + a, "");
        std::string firs = dir.file("fir");
        fs::create_directories(firs);
        iio_set_fir_dir(firs);
        return firs;
    }

    TempDir dir;
    std::string devices, debug;
};

TEST_F(IioTest, DeviceNameMatchesOnlyWhenFollowedByNewlineOrEnd)
{
    // The name has to match as a whole: a longer name, a shorter one or a trailing space is a
    // different device, while one newline at the end is accepted.
    struct Case {
        const char* name_text;
        bool matches;
    } cases[] = {
        {"ad9361-phy\n", true},  {"ad9361-phy", true},    {"ad9361-phy2\n", false},
        {"ad9361-phy \n", false}, {"ad9361-phy-x", false}, {"ad9361\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A new tree per case, so a device from an earlier case cannot be found by mistake.
        TempDir tree;
        iio_set_roots(tree.path(), debug);
        std::string d = tree.path() + "/iio:device3";
        fs::create_directories(d);
        write_file(d + "/name", c.name_text);
        auto found = iio_find_device("ad9361-phy");
        EXPECT_EQ(found.has_value(), c.matches) << '"' << c.name_text << '"';
        // When nothing is found, value_or supplies d and this check passes; it fails if a device
        // is found under a wrong path.
        EXPECT_EQ(found.value_or(d), d);
    }
}

TEST_F(IioTest, DiscoverySkipsOtherEntriesAndNamelessDevices)
{
    add_device("trigger0", "ad9361-phy\n");    // not an iio:device entry
    fs::create_directories(devices + "/iio:device0"); // no name file
    add_device("iio:device1", "ad9361-phy2\n");
    // Comes after a device whose name merely starts the same, so the search has to go on past a
    // near match.
    std::string real = add_device("iio:device2", "ad9361-phy\n");
    add_device("iio:device3", "xadc\n");

    ASSERT_EQ(iio_open_devices(), 0);
    EXPECT_EQ(iio_device_dir(), real);
    EXPECT_EQ(iio_xadc_dir(), devices + "/iio:device3");
    EXPECT_EQ(iio_find_device("cf-ad9361-lpc"), std::nullopt);
}

TEST_F(IioTest, EmptyTreeLeavesEveryAccessFailingQuietly)
{
    // A failed open is not fatal: the calls below still run and return their own "no value"
    // results, such as NaN, -1, 0 or the caller's fallback.
    EXPECT_EQ(iio_open_devices(), -1);
    EXPECT_EQ(iio_device_dir(), "");
    EXPECT_EQ(iio_xadc_dir(), "");
    EXPECT_TRUE(std::isnan(zynq_temperature()));
    EXPECT_TRUE(std::isnan(ad936x_temperature()));
    EXPECT_EQ(iio_write_attr("ensm_mode", "fdd"), -1);
    // Filled beforehand to show that a failed read still leaves an empty string, not old content.
    char buf[16] = "junk";
    EXPECT_EQ(iio_read_attr("ensm_mode", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(iio_read_num("in_voltage0_hardwaregain", -7.5), -7.5);
    EXPECT_EQ(lo_read(), 0);
    EXPECT_EQ(rx_input_get(), 0);
    EXPECT_EQ(rx_input_set(2), -1);
}

TEST_F(IioTest, MissingRootIsNotFound)
{
    // Unlike the empty tree, here the root directory itself does not exist.
    iio_set_roots(dir.file("nowhere"), debug);
    EXPECT_EQ(iio_find_device("ad9361-phy"), std::nullopt);
    EXPECT_EQ(iio_open_devices(), -1);
}

TEST_F(IioTest, ReadAttrStripsTrailingBlanksAndReportsLength)
{
    std::string ad = add_board();
    // The length counts what is left after stripping: "42.000000 dB" is 12 characters. Blanks at
    // the front are kept, so " fdd" gives 4.
    struct Case {
        const char* content;
        int length;
        const char* text;
    } cases[] = {
        {"slow_attack\n", 11, "slow_attack"},
        {"42.000000 dB \t\r\n\n", 12, "42.000000 dB"},
        {"", 0, ""},
        {"\n\n", 0, ""},
        {" fdd", 4, " fdd"},
    };
    for (const auto& c : cases) {
        write_file(ad + "/attr", c.content);
        char buf[32];
        EXPECT_EQ(iio_read_attr("attr", buf, sizeof buf), c.length) << c.content;
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(IioTest, ReadAttrReadsAtMostSizeMinusOneBytes)
{
    std::string ad = add_board();
    write_file(ad + "/ensm_mode", "0123456789abcdef\n");
    char buf[8];
    // Of the 8 bytes one is kept for the terminator, so 7 characters arrive. The rest is cut off
    // without an error.
    EXPECT_EQ(iio_read_attr("ensm_mode", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "0123456");
}

TEST_F(IioTest, UnreadableAndMissingAttributesAreDistinguished)
{
    std::string ad = add_board();
    fs::create_directories(ad + "/in_voltage0_rssi"); // opens, but read fails
    char buf[16] = "junk";
    // 0 means the attribute opened but gave no text; -1 means it could not be opened. Both leave
    // an empty string.
    EXPECT_EQ(iio_read_attr("in_voltage0_rssi", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(iio_read_attr("no_such_attr", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    // An attribute without text has no number either, so the fallback is returned.
    EXPECT_TRUE(std::isnan(iio_read_num("in_voltage0_rssi", NAN)));
}

TEST_F(IioTest, ReadNumIgnoresUnitsAndFallsBackOnText)
{
    std::string ad = add_board();
    // Parsing stops after the leading number, so " dB" does no harm. Without any number, as in
    // "manual" or empty text, the fallback 99 is returned.
    struct Case {
        const char* content;
        double value;
    } cases[] = {
        {"42.000000 dB\n", 42.0}, {"-3\n", -3.0}, {"54000000\n", 54e6}, {"", 99.0}, {"manual\n", 99.0},
    };
    for (const auto& c : cases) {
        write_file(ad + "/in_voltage0_hardwaregain", c.content);
        EXPECT_EQ(iio_read_num("in_voltage0_hardwaregain", 99.0), c.value) << c.content;
    }
}

TEST_F(IioTest, BoardWritesDoNotCreateMissingAttributes)
{
    std::string ad = add_board();
    // On the board tree a missing attribute is an error, so a misspelled name is reported instead
    // of leaving a stray file.
    EXPECT_EQ(iio_write_attr("no_such_attr", "1"), -1);
    EXPECT_FALSE(file_exists(ad + "/no_such_attr"));
    write_file(ad + "/ensm_mode", "");
    EXPECT_EQ(iio_write_attr("ensm_mode", "sleep"), 0);
    EXPECT_EQ(read_file(ad + "/ensm_mode"), "sleep");
}

TEST_F(IioTest, FakeDirectoryCreatesOnWriteAndReadsBack)
{
    std::string fake = dir.file("nep");
    fs::create_directories(fake);
    // From here on attributes live in this directory, and a write creates the file if needed.
    iio_use_fake_dir(fake);
    EXPECT_EQ(iio_write_attr("ensm_mode", "fdd"), 0);
    EXPECT_EQ(read_file(fake + "/ensm_mode"), "fdd");
    char buf[16];
    EXPECT_EQ(iio_read_attr("ensm_mode", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "fdd");
    // Truncated on rewrite: a shorter value leaves nothing of the longer one.
    EXPECT_EQ(lo_write(1252000000), 0);
    // Without truncation the last two digits of 1252000000 would remain and the file would read
    // 7000000000.
    EXPECT_EQ(lo_write(70000000), 0);
    EXPECT_EQ(read_file(fake + "/out_altvoltage0_RX_LO_frequency"), "70000000");
    EXPECT_EQ(lo_read(), 70000000);
    struct stat st {};
    EXPECT_EQ(::stat((fake + "/ensm_mode").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temperature file was written here; fake mode supplies this value itself.
    EXPECT_EQ(zynq_temperature(), 46.0);
}

TEST_F(IioTest, FormattedWriteStopsAt127Characters)
{
    std::string fake = dir.file("nep");
    fs::create_directories(fake);
    iio_use_fake_dir(fake);
    std::string long_text(200, 'x');
    // 200 characters go in and 127 are written. The call still returns 0, so the caller is not
    // told about the cut.
    EXPECT_EQ(iio_write_attr_fmt("a", "%s", long_text.c_str()), 0);
    EXPECT_EQ(read_file(fake + "/a"), std::string(127, 'x'));
    EXPECT_EQ(iio_write_attr_fmt("b", "%d", 30000000), 0);
    EXPECT_EQ(read_file(fake + "/b"), "30000000");
}

TEST_F(IioTest, LoReadIsZeroWhenUnreadable)
{
    std::string ad = add_board();
    EXPECT_EQ(lo_read(), 0);
    write_file(ad + "/out_altvoltage0_RX_LO_frequency", "2330000000\n");
    // 2330000000 is above 2147483647, so the frequency must not pass through a signed 32-bit
    // integer.
    EXPECT_EQ(lo_read(), 2330000000);
    write_file(ad + "/out_altvoltage0_RX_LO_frequency", "none\n");
    EXPECT_EQ(lo_read(), 0);
}

TEST_F(IioTest, TemperaturesFromXadcAndTransceiver)
{
    std::string ad = add_board();
    // Raw plus offset, times scale, gives thousandths of a degree: 281 × 123.04 is about 34574, so
    // 34.57 °C.
    EXPECT_NEAR(zynq_temperature(), (2500 - 2219) * 123.040771484 / 1000, 1e-9);
    write_file(ad + "/in_temp0_input", "39000\n");
    EXPECT_EQ(ad936x_temperature(), 39.0);

    // An empty scale makes the result NaN rather than a believable 0 degrees.
    write_file(iio_xadc_dir() + "/in_temp0_scale", "");
    EXPECT_TRUE(std::isnan(zynq_temperature()));
}

TEST_F(IioTest, SampleRateAcceptanceBounds)
{
    std::string ad = add_board();
    // Both are written by ad_set_samplerate and must exist for that to succeed.
    write_file(ad + "/out_voltage_sampling_frequency", "");
    write_file(ad + "/out_voltage_rf_bandwidth", "");
    // The rate read back must lie less than 1000 Hz from 54 MHz: 53999000 is exactly 1000 off and
    // is refused, 53999001 passes. An empty attribute counts as accepted, "nan" does not.
    struct Case {
        const char* read_back;
        bool accepted;
    } cases[] = {
        {"53999000", false}, {"53999001", true}, {"54000000", true}, {"54000999", true},
        {"54000999.9", true}, {"54001000", false}, {"", true}, {"nan", false},
    };
    for (const auto& c : cases) {
        // The rate is written to the out_ attribute and read back from this one, so the value set
        // here stays the same through all attempts.
        write_file(ad + "/in_voltage_sampling_frequency", c.read_back);
        LogCapture log;
        ad_set_samplerate();
        EXPECT_EQ(log.contains("samplerate na 4 pogingen niet op 54 MS/s"), !c.accepted) << c.read_back;
    }
    EXPECT_EQ(read_file(ad + "/out_voltage_sampling_frequency"), "54000000");
    EXPECT_EQ(read_file(ad + "/out_voltage_rf_bandwidth"), "30000000");
}

TEST_F(IioTest, FirSelectWithMissingFileNamesThePathAndStillEnables)
{
    std::string ad = add_board();
    std::string firs = add_fir_attributes(ad);

    LogCapture log;
    // A missing coefficient file is logged but does not stop the sequence: gain mode, gain and the
    // filter enable are still written, while the configuration stays empty.
    ad_fir_select("18");
    EXPECT_TRUE(log.contains("Loading the AD936x FIR 18 MHz failed (" + firs + "/rx_18.ftr)"));
    EXPECT_EQ(read_file(ad + "/in_voltage0_gain_control_mode"), "manual");
    EXPECT_EQ(read_file(ad + "/in_voltage0_hardwaregain"), "-3");
    EXPECT_EQ(read_file(ad + "/in_voltage_filter_fir_en"), "1");
    EXPECT_EQ(read_file(ad + "/filter_fir_config"), "");
}

TEST_F(IioTest, FirSelectPassesTheFileThrough)
{
    std::string ad = add_board();
    std::string firs = add_fir_attributes(ad);
    // The text must arrive byte for byte, header lines included. The argument "27" selects
    // rx_27.ftr.
    std::string coeffs = "RX 3 GAIN -6 DEC 2\nBWRX 18000000\n1,2\n3,4\n";
    write_file(firs + "/rx_27.ftr", coeffs);

    LogCapture log;
    ad_fir_select("27");
    EXPECT_FALSE(log.contains("failed"));
    EXPECT_EQ(read_file(ad + "/filter_fir_config"), coeffs);
    EXPECT_EQ(read_file(ad + "/in_voltage_filter_fir_en"), "1");
}

TEST_F(IioTest, FirLoadLimitsAndFailures)
{
    std::string ad = add_board();
    write_file(ad + "/filter_fir_config", "");
    std::string big = dir.file("big.ftr");
    write_file(big, std::string(20000, 'c'));
    // At most 16383 bytes are passed on, and a longer file is cut while the call still reports
    // success.
    EXPECT_EQ(fir_load("filter_fir_config", big.c_str()), 0);
    EXPECT_EQ(read_file(ad + "/filter_fir_config").size(), 16383u);

    // Two different causes give -1: first the source file is missing, then the target attribute.
    EXPECT_EQ(fir_load("filter_fir_config", dir.file("missing.ftr").c_str()), -1);
    EXPECT_EQ(fir_load("no_such_attr", big.c_str()), -1);
}

TEST_F(IioTest, FakeFirLoadIsSkipped)
{
    std::string fake = dir.file("nep");
    fs::create_directories(fake);
    iio_use_fake_dir(fake);
    // In fake mode the load returns 0 before it matters that the source is missing, and no
    // attribute file is created.
    EXPECT_EQ(fir_load("filter_fir_config", dir.file("missing.ftr").c_str()), 0);
    EXPECT_FALSE(file_exists(fake + "/filter_fir_config"));
}

TEST_F(IioTest, RxInputFromDebugAttribute)
{
    add_board();
    // Has the same entry name as the transceiver under devices, which is how the two directories
    // belong together.
    std::string dbg = debug + "/iio:device1";
    fs::create_directories(dbg);
    // 0 stands for "no usable choice". "12" gives 0 as well, so the whole text counts and not just
    // its first digit.
    struct Case {
        const char* content;
        int input;
    } cases[] = {{"1\n", 1}, {"2\n", 2}, {"3\n", 0}, {"", 0}, {"12\n", 0}};
    for (const auto& c : cases) {
        write_file(dbg + "/adi,1rx-1tx-mode-use-rx-num", c.content);
        EXPECT_EQ(rx_input_get(), c.input) << c.content;
    }
}

// Keeps its value from one test to the next, so tests that check it set it to 0 first.
int holdoff_calls = 0;
void count_holdoff() { holdoff_calls++; }

TEST_F(IioTest, RfInputSwitchWritesChoiceThenInitialize)
{
    add_board();
    std::string dbg = debug + "/iio:device1";
    fs::create_directories(dbg);
    write_file(dbg + "/adi,1rx-1tx-mode-use-rx-num", "1\n");
    // The switch takes two writes, the choice and then this entry; both files must exist or the
    // switch fails.
    write_file(dbg + "/initialize", "");
    holdoff_calls = 0;
    iio_set_holdoff_hook(count_holdoff);

    LogCapture log;
    rf_input_apply(2);
    EXPECT_TRUE(log.contains("RF IN 2"));
    EXPECT_EQ(read_file(dbg + "/adi,1rx-1tx-mode-use-rx-num"), "2\n");
    EXPECT_EQ(read_file(dbg + "/initialize"), "1");
    EXPECT_EQ(holdoff_calls, 1);

    // Already on input 2: nothing to do.
    log.clear();
    // The current input is read back from the attribute, now "2", and an equal request ends there:
    // no log line, no write, no hook call.
    rf_input_apply(2);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(holdoff_calls, 1);
}

TEST_F(IioTest, RfIn2WithoutDriverChoiceRaisesNoticeAndWritesNothing)
{
    add_board();
    holdoff_calls = 0;
    iio_set_holdoff_hook(count_holdoff);
    LogCapture log;
    // With no debug entry the current input reads as 0, which differs from 2. The request
    // therefore ends in a notice, not in a switch.
    rf_input_apply(2);
    EXPECT_TRUE(log.contains("RF IN 2 is not available: the AD936x driver does not offer the choice"));
    // An empty directory proves that the refused request created no file either.
    EXPECT_TRUE(fs::is_empty(debug));
    EXPECT_EQ(holdoff_calls, 0);

    // Input 1 wanted and the driver offers no choice: nothing at all.
    log.clear();
    rf_input_apply(1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(IioTest, FailedSwitchRaisesNotice)
{
    add_board();
    std::string dbg = debug + "/iio:device1";
    fs::create_directories(dbg);
    write_file(dbg + "/adi,1rx-1tx-mode-use-rx-num", "1\n");
    // no "initialize" entry: the second write fails
    holdoff_calls = 0;
    iio_set_holdoff_hook(count_holdoff);
    LogCapture log;
    // Calls the switch directly, without the comparison with the current input that rf_input_apply
    // makes first.
    rf_input_switch(2);
    EXPECT_TRUE(log.contains("Switching to RF IN 2 failed"));
    // The success message also contains "RF IN 2", so any line with that text has to be the
    // failure notice.
    for (const auto& line : log.lines()) {
        if (line.find("RF IN 2") != std::string::npos) {
            EXPECT_NE(line.find("failed"), std::string::npos) << line;
        }
    }
    // The hook runs after a completed switch, not after a failed attempt.
    EXPECT_EQ(holdoff_calls, 0);
}

TEST_F(IioTest, FakeRfInputLivesInMemoryAndStopsCapture)
{
    TempDir fake;
    // Opening the board with a path selects the simulated one, and the input choice then needs no
    // debug files.
    ASSERT_EQ(board_open(fake.file("nep").c_str()), 0);
    bank_set_present(true);
    // Capture is switched on so that the test can see the input change clear the register.
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE);
    holdoff_calls = 0;
    iio_set_holdoff_hook(count_holdoff);

    // The simulated board starts on input 1.
    EXPECT_EQ(rx_input_get(), 1);
    rf_input_apply(2);
    EXPECT_EQ(rx_input_get(), 2);
    EXPECT_EQ(reg_read(reg::PICPROC), 0u);
    EXPECT_EQ(holdoff_calls, 1);
    rf_input_apply(1);
    EXPECT_EQ(rx_input_get(), 1);
    EXPECT_EQ(holdoff_calls, 2);
}

TEST_F(IioTest, LoadedFirAndBandwidthState)
{
    // No device is opened here: the loaded FIR name and the bandwidth are remembered in the
    // module, and start as "" and 0 after a reset.
    EXPECT_EQ(ad_fir_loaded(), "");
    ad_fir_set_loaded("uit");
    EXPECT_EQ(ad_fir_loaded(), "uit");
    EXPECT_EQ(ad_rf_bandwidth_mhz(), 0.0);
    ad_set_rf_bandwidth_mhz(18);
    EXPECT_EQ(ad_rf_bandwidth_mhz(), 18.0);
}

} // namespace
