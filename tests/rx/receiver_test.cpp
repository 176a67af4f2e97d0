/*
 * Checks the receiver's settings logic against an in-memory register bank and a directory of files
 * standing for the transceiver's attributes. A test stores settings, brings the hardware in line
 * with receiver_apply_all, then changes one key and reads back the register word, attribute text
 * or log line. store only sets a value, while change also has the receiver act on it, so the order
 * of the two decides what is being tested. Remembered state such as the DAC type outlives a
 * settings change and is dropped with receiver_reset_for_test.
 */
#include "rx/receiver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "hw/regmap.h"
#include "rx_fixture.h"

namespace {

using ReceiverTest = RxTest;

// Register words after receiver_apply_all with the default settings.
constexpr uint32_t VIDEO_DEFAULT = 0x09AA0010;   // code 1, levels 32/10, DC 19
// Bit 5 is the automatic filter in FM. In AM it stays clear and "auto" shows up as bit 2: 0x14
// with it, 0x10 without.
constexpr uint32_t DISPLAY_DEFAULT = 0x20;       // Viziziruv active
// The second carrier is in the upper half and the first in the lower, both in kHz: 0x1C20 is 7200,
// 0x1B6C is 7020. Bits 14 and 15 of the lower half carry fm_dev and fm_tau. AM puts 5500 (0x157C)
// in both halves.
constexpr uint32_t CARRIERS_DEFAULT = 0x1C201B6C; // 7020 and 7200 kHz
// The low two bits choose the source: 0 NICAM, 1 FM, 2 automatic; AM forces FM. The hold time sits
// from bit 8 in rounded steps of ten, at least 1: 14 gives 1, 15 gives 2, 0 gives 1. back_err is
// scaled by 1.25 from bit 16 with bit 28 as its enable: 800 gives 1000 (0x3E8), 3300 is capped at
// 0xFFF, and 3301 is out of range and leaves the field unset.
constexpr uint32_t SOURCE_DEFAULT = 0x6402;      // automatic, hold 100
// NICAM volume is in the upper byte and FM in the lower, with 64 as 0 dB: 6 dB gives 128 and 12 dB
// gives 255. At -60 dB the word stops at 4, where the same scale would round to 0.
constexpr uint32_t VOLUME_DEFAULT = 0x4040;
// dac_filt false clears both low bits. dac_ph fills bits 2 to 4 and wraps: -1 becomes 7, so 7 << 2
// | 3 = 31. dac_test takes two bits from bit 5, so 5 counts as 1 and gives 35; dac_lph starts at
// bit 7. Values far beyond an integer, such as 1e300, leave the default.
constexpr uint32_t DAC_DEFAULT = 3;

struct KeyCase {
    std::vector<std::pair<const char*, const char*>> before; // stored first, not applied
    const char* key;
    const char* value;
    uint32_t reg;
    // The whole register is compared, so a key that disturbs a neighbouring field fails too.
    uint32_t word;
};

// In VIDEO the filter code starts at bit 4: filter 33 has code 28, giving 0x1C0, and fpga_fir_off
// makes it 0. dc_vertr is divided by 4 and placed from bit 23, so 2044 fills all nine bits. AM
// starts from 0x1DA, but clamp, colorbar and cb_ramp still add their bits: 0x1DA | 4 | 0x200 =
// 0x3DE. An LNB with its LO above the signal sets the inversion bit in FM; in AM it acts in
// IQ_INPUT, where it cancels rx_negq and leaves 0.
const KeyCase KEYS[] = {
    {{}, "inv", "true", reg::VIDEO, VIDEO_DEFAULT | 1},
    {{}, "deemph_off", "true", reg::VIDEO, VIDEO_DEFAULT | 2},
    {{}, "clamp", "false", reg::VIDEO, VIDEO_DEFAULT | 4},
    {{}, "colorbar", "true", reg::VIDEO, VIDEO_DEFAULT | 0x200},
    {{}, "cb_ramp", "true", reg::VIDEO, VIDEO_DEFAULT | 0x400},
    {{}, "dc_halve", "true", reg::VIDEO, VIDEO_DEFAULT | 0x400000},
    {{}, "dac_tnr_split", "true", reg::VIDEO, VIDEO_DEFAULT | 0x400000},
    {{}, "dc_test", "true", reg::VIDEO, VIDEO_DEFAULT | 0x400000 | 0x800},
    {{}, "dc_vertr", "2044", reg::VIDEO, 0xFFAA0010},
    {{}, "dc_vertr", "0", reg::VIDEO, 0x002A0010},
    {{}, "fpga_fir_off", "true", reg::VIDEO, 0x09AA0000},
    {{}, "filter", "\"14\"", reg::VIDEO, 0x09AA00E0},
    {{}, "filter", "\"33\"", reg::VIDEO, 0x09AA01C0},
    {{}, "filter", "\"f03\"", reg::VIDEO, 0x09AA0180},
    {{{"lnbs", R"([{"id":4,"naam":"Ku","lo":9750,"boven":true}])"}}, "lnb", "4", reg::VIDEO, VIDEO_DEFAULT | 1},
    {{}, "mod", "\"am\"", reg::VIDEO, 0x1DA},
    {{{"clamp", "false"}, {"colorbar", "true"}}, "mod", "\"am\"", reg::VIDEO, 0x3DE},
    {{{"mod", "\"am\""}}, "cb_ramp", "true", reg::VIDEO, 0x5DA},

    {{}, "ms_osd", "true", reg::DISPLAY, DISPLAY_DEFAULT | 0x08},
    {{{"ms_osd", "true"}}, "osd_u1", "true", reg::DISPLAY, DISPLAY_DEFAULT},
    {{}, "osd_auto", "true", reg::DISPLAY, DISPLAY_DEFAULT},
    {{}, "auto", "false", reg::DISPLAY, 0},
    {{}, "vbw", "\"3\"", reg::DISPLAY, DISPLAY_DEFAULT | 0x40},
    {{}, "vbw", "\"2\"", reg::DISPLAY, DISPLAY_DEFAULT | 0x80},
    {{}, "mod", "\"am\"", reg::DISPLAY, 0x14},
    {{{"auto", "false"}}, "mod", "\"am\"", reg::DISPLAY, 0x10},

    {{}, "f1", "6.5", reg::FM_SOUND, 0x1C201964},
    {{}, "f2", "10", reg::FM_SOUND, 0x27101B6C},
    {{}, "fm_dev", "\"75\"", reg::FM_SOUND, CARRIERS_DEFAULT | 0x4000},
    {{}, "fm_tau", "\"75\"", reg::FM_SOUND, CARRIERS_DEFAULT | 0x8000},
    {{}, "mod", "\"am\"", reg::FM_SOUND, 0x157C157C},

    {{}, "snd", "\"nicam\"", reg::SOUND_SOURCE, 0x6400},
    {{}, "snd", "\"fm\"", reg::SOUND_SOURCE, 0x6401},
    {{{"snd", "\"nicam\""}}, "mod", "\"am\"", reg::SOUND_SOURCE, 0x6401},
    {{}, "nc585", "true", reg::SOUND_SOURCE, SOURCE_DEFAULT | 0x04},
    {{}, "nc_mirror", "true", reg::SOUND_SOURCE, SOURCE_DEFAULT | 0x10},
    {{}, "nc_test", "true", reg::SOUND_SOURCE, SOURCE_DEFAULT | 0x20},
    {{}, "back_hold", "0", reg::SOUND_SOURCE, 0x0102},
    {{}, "back_hold", "2550", reg::SOUND_SOURCE, 0xFF02},
    {{}, "back_hold", "14", reg::SOUND_SOURCE, 0x0102},
    {{}, "back_hold", "15", reg::SOUND_SOURCE, 0x0202},
    {{}, "back_err", "800", reg::SOUND_SOURCE, 0x13E86402},
    {{}, "back_err", "3300", reg::SOUND_SOURCE, 0x1FFF6402},
    {{}, "back_err", "3301", reg::SOUND_SOURCE, SOURCE_DEFAULT},
    {{}, "back_err", "0", reg::SOUND_SOURCE, 0x10006402},

    {{}, "vol_fm", "-60", reg::VOLUME, 0x4004},
    {{}, "vol_fm", "12", reg::VOLUME, 0x40FF},
    {{}, "vol_nc", "6", reg::VOLUME, 0x8040},

    {{}, "dac_filt", "false", reg::DAC, 0},
    {{}, "dac_cinv", "true", reg::DAC, 7},
    {{{"dac_cinv", "true"}}, "dac_ph", "3", reg::DAC, 15},
    {{}, "dac_ph", "-1", reg::DAC, 31},
    {{}, "dac_ph", "1e300", reg::DAC, DAC_DEFAULT},
    {{}, "dac_ph", "-1e300", reg::DAC, DAC_DEFAULT},
    {{}, "dac_test", "2", reg::DAC, 67},
    {{}, "dac_test", "5", reg::DAC, 35},
    {{}, "dac_lph", "5", reg::DAC, 643},
    {{}, "dac_lph", "-1e300", reg::DAC, DAC_DEFAULT},

    {{}, "rx_ish", "-8", reg::IQ_INPUT, 0x008},
    {{}, "rx_ish", "-20", reg::IQ_INPUT, 0x008},
    {{}, "rx_qsh", "7", reg::IQ_INPUT, 0x070},
    {{}, "rx_swap", "true", reg::IQ_INPUT, 0x100},
    {{}, "rx_negq", "true", reg::IQ_INPUT, 0x200},
    {{{"lnbs", R"([{"id":4,"naam":"Ku","lo":9750,"boven":true}])"}, {"lnb", "4"}, {"rx_negq", "true"}},
     "mod",
     "\"am\"",
     reg::IQ_INPUT,
     0},

    {{}, "rate", "10", reg::STATUS_RATE, 1042},
    {{}, "rate", "500", reg::STATUS_RATE, 78},
    {{}, "rate", "100", reg::STATUS_RATE, 156},

    {{}, "fijn", "2000", reg::NCO, 159072863},
    {{}, "fijn", "-3000", reg::NCO, 4056358002u},
    {{}, "mod", "\"am\"", reg::NCO, 397682157},
};

TEST_F(ReceiverTest, EachSettingWritesTheWordsOfItsRegister)
{
    for (const KeyCase& c : KEYS) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // All cases run in one test body, so what the previous one left is cleared, and the data
        // directory, board and bank are set up again before anything is stored.
        reset();
        cfg_set_data_dir(data.path());
        ASSERT_EQ(board_open(fake.path().c_str()), 0);
        bank_set_present(true);
        // The noise reduction answers on the in-memory bank and would switch de-click on.
        store("dac_tnr", "\"uit\"");
        // These go in before receiver_apply_all, so that only the key under test arrives as a
        // change.
        for (auto& [k, v] : c.before)
            store(k, v);
        receiver_apply_all();
        change(c.key, c.value);
        video_flush(); // as the main loop's next pass does
        // For the NCO the word is the offset divided by 54 MHz, times 2^32: 2000 kHz gives
        // 159072863, and -3000 kHz wraps to 4056358002 as a negative number in 32 bits.
        EXPECT_EQ(reg_read(c.reg), c.word) << std::hex << reg_read(c.reg);
    }
}

TEST_F(ReceiverTest, ApplyAllWritesEveryReceiverRegisterAndTheTransceiver)
{
    receiver_apply_all();
    EXPECT_EQ(reg_read(reg::VIDEO), VIDEO_DEFAULT);
    EXPECT_EQ(reg_read(reg::DISPLAY), DISPLAY_DEFAULT);
    EXPECT_EQ(reg_read(reg::FM_SOUND), CARRIERS_DEFAULT);
    EXPECT_EQ(reg_read(reg::SOUND_SOURCE), SOURCE_DEFAULT);
    EXPECT_EQ(reg_read(reg::VOLUME), VOLUME_DEFAULT);
    EXPECT_EQ(reg_read(reg::DAC), DAC_DEFAULT);
    EXPECT_EQ(reg_read(reg::MUTE), 0u);
    EXPECT_EQ(reg_read(reg::STATUS_RATE), 313u);
    EXPECT_EQ(lo_text(), "1252000000");
    EXPECT_EQ(attr("in_voltage_filter_fir_en"), "0");
    EXPECT_EQ(attr("out_voltage_filter_fir_en"), "0");
    EXPECT_EQ(attr("out_altvoltage1_TX_LO_powerdown"), "1");
    EXPECT_EQ(attr("out_voltage_sampling_frequency"), "54000000");
    EXPECT_EQ(attr("in_voltage_rf_bandwidth"), "56000000");
    EXPECT_EQ(attr("in_voltage0_gain_control_mode"), "slow_attack");
    EXPECT_EQ(attr("ensm_mode"), "fdd");
    // "uit" is the answer when no FIR is loaded, matching the two enables at 0.
    EXPECT_EQ(ad_fir_loaded(), "uit");
}

TEST_F(ReceiverTest, FilterTableLookups)
{
    EXPECT_EQ(filter_row("14").code, 14);
    EXPECT_STREQ(filter_row("14").ad_fir, "18");
    // An unknown name falls back to the row with code 1, so filter_row always has a row to return.
    EXPECT_EQ(filter_row("abc").code, 1);
    EXPECT_EQ(filter_row("33").rf_bw_mhz, 45);
    ASSERT_NE(filter_row_by_code(28), nullptr);
    EXPECT_STREQ(filter_row_by_code(28)->name, "33");
    // The lookup by code has no such fallback: an unused code gives a null pointer, which the
    // caller must check.
    EXPECT_EQ(filter_row_by_code(25), nullptr);
}

// The wide filter overrides the user's choices: the FIR is allowed and 30 MHz is asked for, yet
// the FIR goes off and the row's own 45 MHz is set.
TEST_F(ReceiverTest, WideFilterBypassesTheFirAndOpensTheAnalogueFilter)
{
    store("auto", "false");
    store("ad_fir_off", "false");
    store("ana_bw", "\"30\"");
    receiver_apply_all();
    change("filter", "\"33\"");
    EXPECT_EQ(attr("in_voltage_filter_fir_en"), "0");
    EXPECT_EQ(ad_fir_loaded(), "uit");
    EXPECT_EQ(attr("in_voltage_rf_bandwidth"), "45000000");
}

TEST_F(ReceiverTest, FirFollowsTheVideoFilterOnlyWithAdFollow)
{
    store("auto", "false");
    store("ad_fir_off", "false");
    LogCapture log;
    receiver_apply_all();
    // Without ad_follow the FIR is the 27 MHz one whatever the video filter. With it the row
    // decides, and the row of filter 14 names FIR 18.
    EXPECT_EQ(ad_fir_loaded(), "27");
    change("ad_follow", "true");
    change("filter", "\"14\"");
    EXPECT_EQ(ad_fir_loaded(), "18");
    EXPECT_TRUE(log.contains("AD936x-FIR 18 MHz geladen"));
    EXPECT_EQ(attr("in_voltage_filter_fir_en"), "1");
    change("ad_follow", "false");
    EXPECT_EQ(ad_fir_loaded(), "27");
}

TEST_F(ReceiverTest, AnalogueBandwidthFollowsTheFilterWithAnaFollow)
{
    store("auto", "false");
    receiver_apply_all();
    change("ana_follow", "true");
    change("filter", "\"14\"");
    EXPECT_EQ(attr("in_voltage_rf_bandwidth"), "18000000");
    // Outside 20..56 the analogue bandwidth setting counts as 30.
    cfg_set_str("ana_bw", "60");
    // The replacement happens on reading; the stored "60" stays. The change of ana_follow below
    // then applies the 30 MHz.
    EXPECT_EQ(ana_bw_mhz(), 30);
    change("ana_follow", "false");
    EXPECT_EQ(attr("in_voltage_rf_bandwidth"), "30000000");
}

TEST_F(ReceiverTest, RepeatedFilterChoiceWritesNothingToTheTransceiver)
{
    store("auto", "false");
    store("ad_fir_off", "false");
    receiver_apply_all();
    // With the attribute files removed, a file that is still missing after filter_apply proves
    // that nothing was written to it, which comparing equal contents could not show.
    for (const char* a : {"in_voltage_filter_fir_en", "in_voltage_rf_bandwidth", "filter_fir_config",
                          "in_voltage0_gain_control_mode"})
        std::filesystem::remove(fake.file(a));
    filter_apply(false);
    for (const char* a : {"in_voltage_filter_fir_en", "in_voltage_rf_bandwidth", "in_voltage0_gain_control_mode"})
        EXPECT_FALSE(file_exists(fake.file(a))) << a;
}

TEST_F(ReceiverTest, FilterChosenByHandSwitchesViziziruvOff)
{
    receiver_apply_all();
    LogCapture log;
    change("filter", "\"8\"");
    // The manual choice also rewrites the stored "auto"; otherwise the automatic filter would
    // replace the chosen one.
    EXPECT_FALSE(cfg_bool("auto"));
    EXPECT_TRUE(log.contains("Viziziruv off (filter chosen manually)"));
    EXPECT_EQ(reg_read(reg::DISPLAY) & reg::DISPLAY_AUTO, 0u);
}

// The answer follows the stored settings at once, without an apply. Each condition is put back
// before the next is broken, so every false has one cause.
TEST_F(ReceiverTest, ViziziruvNeedsTheFirOffAndFm)
{
    EXPECT_TRUE(viziziruv_active());
    store("ad_fir_off", "false");
    EXPECT_FALSE(viziziruv_active());
    store("ad_fir_off", "true");
    store("fpga_fir_off", "true");
    EXPECT_FALSE(viziziruv_active());
    store("fpga_fir_off", "false");
    store("mod", "\"am\"");
    EXPECT_FALSE(viziziruv_active());
}

TEST_F(ReceiverTest, ViziziruvSwitchNotices)
{
    receiver_apply_all();
    LogCapture log;
    change("auto", "false");
    EXPECT_TRUE(log.contains("Viziziruv off: back to 27 MHz"));
    change("auto", "true");
    EXPECT_TRUE(log.contains("Viziziruv on (filter by C/N)"));
    store("ad_fir_off", "false");
    // "auto" was already true: the notice comes with each setting of the key, not only when its
    // value differs.
    change("auto", "true");
    EXPECT_TRUE(log.contains("Viziziruv needs the AD936x FIR off: filter stays at 27 MHz"));
    store("mod", "\"am\"");
    change("auto", "false");
    EXPECT_TRUE(log.contains("Viziziruv off: video filter 5 MHz"));
}

TEST_F(ReceiverTest, ModulationChangeRetunesAroundTheBase)
{
    store("fijn", "1000");
    receiver_apply_all();
    EXPECT_EQ(lo_text(), "1253000000");
    LogCapture log;
    change("mod", "\"am\"");
    // 1252 MHz less 1.5 MHz; the 1000 kHz of fine tuning is left out in AM and returns with FM.
    EXPECT_EQ(lo_text(), "1250500000"); // AM: the base alone
    EXPECT_TRUE(log.contains("AM (VSB): synchronous detection, sound FM 5.5 MHz"));
    change("mod", "\"fm\"");
    EXPECT_EQ(lo_text(), "1253000000");
    // A full retune puts the fine offset in the LO, 1253 MHz, so nothing is left for the NCO. Only
    // a later fine change within the LO window goes to the NCO.
    EXPECT_EQ(reg_read(reg::NCO), 0u);
    EXPECT_TRUE(log.contains("FM"));
}

TEST_F(ReceiverTest, FrequencySettingTunesByHand)
{
    receiver_apply_all();
    change("f", "1280");
    EXPECT_EQ(lo_text(), "1280000000");
    EXPECT_EQ(tune_state().base_hz, 1280000000);
    change("f", "9000");
    // 9000 MHz is limited to 6000 MHz.
    EXPECT_EQ(lo_text(), "6000000000");
}

TEST_F(ReceiverTest, AfcOffReturnsTheFineCentreToTheBase)
{
    receiver_apply_all();
    change("afc", "true");
    EXPECT_TRUE(afc_state().active);
    tune_state().centre_hz = 1253000000; // moved by the AFC
    change("afc", "false");
    EXPECT_FALSE(afc_state().active);
    // The correction found by the AFC is dropped: both the centre and the current frequency go
    // back to the base.
    EXPECT_EQ(tune_state().centre_hz, 1252000000);
    EXPECT_EQ(tune_state().current_hz, 1252000000);
}

TEST_F(ReceiverTest, AutomaticOsdShowsForTenSecondsAfterAFind)
{
    receiver_apply_all();
    change("osd_auto", "true");
    // Switching osd_auto on shows nothing by itself; the window must be started, and the flags
    // written again, before the bit appears.
    EXPECT_EQ(reg_read(reg::DISPLAY) & reg::DISPLAY_AUTO_OSD, 0u);
    osd_auto_window_start();
    display_flags_write_now();
    EXPECT_NE(reg_read(reg::DISPLAY) & reg::DISPLAY_AUTO_OSD, 0u);
}

TEST_F(ReceiverTest, DacTypeIsStoredInTheHardwareFileAndSurvivesARestart)
{
    receiver_apply_all();
    LogCapture log;
    dac_type_set(8);
    EXPECT_EQ(read_file(data.file("hardware")), "dac=8bit\n");
    // The temporary file must not stay behind after a successful write.
    EXPECT_FALSE(file_exists(data.file("hardware.nieuw")));
    EXPECT_TRUE(log.contains("uitgang: DAC904 (8 bit)"));
    EXPECT_EQ(reg_read(reg::DAC), DAC_DEFAULT | reg::DAC_8BIT);

    receiver_reset_for_test(); // a restart reads the file again
    // Cleared so that the 8-bit flag read below can only come from the file, through dac_apply.
    reg_write(reg::DAC, 0);
    dac_apply();
    EXPECT_EQ(dac_is_8bit(), 1);
    EXPECT_EQ(reg_read(reg::DAC), DAC_DEFAULT | reg::DAC_8BIT);

    dac_type_set(10);
    EXPECT_EQ(read_file(data.file("hardware")), "dac=10bit\n");
    receiver_reset_for_test();
    EXPECT_EQ(dac_is_8bit(), 0);
}

TEST_F(ReceiverTest, HardwareFileLineAnywhereSelectsTheEightBitDac)
{
    write_file(data.file("hardware"), "# board notes\ndac=8bit\n");
    EXPECT_EQ(dac_is_8bit(), 1);
    // The type is remembered after the first read, so without this reset the new file would go
    // unnoticed.
    receiver_reset_for_test();
    write_file(data.file("hardware"), " dac=8bit\n");
    // The line must match from its first character: a leading space makes it count for nothing,
    // and the answer is the 10-bit type.
    EXPECT_EQ(dac_is_8bit(), 0);
}

TEST_F(ReceiverTest, DacTypeWithAnUnwritableDirectoryStillSwitchesTheRegister)
{
    // The directory does not exist, so storing fails; the choice still holds for this run.
    cfg_set_data_dir(data.file("missing"));
    dac_type_set(8);
    EXPECT_EQ(dac_is_8bit(), 1);
    EXPECT_NE(reg_read(reg::DAC) & reg::DAC_8BIT, 0u);
}

TEST_F(ReceiverTest, SquelchMutesOnlyWhileSqlIsOn)
{
    receiver_apply_all();
    LogCapture log;
    squelch_update(true, false);
    // The first argument is the left channel and mutes the low 16 bits, the second is the right
    // channel and the high 16.
    EXPECT_EQ(reg_read(reg::MUTE), 0x0000FFFFu);
    EXPECT_TRUE(log.contains("FM-geluid: links ruis (squelch dicht), rechts open"));
    log.clear();
    squelch_update(true, false);
    EXPECT_TRUE(log.lines().empty());
    change("sql", "false");
    EXPECT_EQ(reg_read(reg::MUTE), 0u);
    // With "sql" off the squelch state is still remembered, though nothing is muted. Switching it
    // on below therefore mutes both channels at once, without a new update.
    squelch_update(true, true);
    EXPECT_EQ(reg_read(reg::MUTE), 0u);
    change("sql", "true");
    EXPECT_EQ(reg_read(reg::MUTE), 0xFFFFFFFFu);
}

TEST_F(ReceiverTest, SoundCarrierFollowsModulation)
{
    EXPECT_DOUBLE_EQ(sound_carrier_mhz(1), 7.02);
    EXPECT_DOUBLE_EQ(sound_carrier_mhz(2), 7.2);
    store("mod", "\"am\"");
    // In AM both carriers answer 5.5 MHz, and f1 and f2 are ignored.
    EXPECT_DOUBLE_EQ(sound_carrier_mhz(1), 5.5);
    EXPECT_DOUBLE_EQ(sound_carrier_mhz(2), 5.5);
}

TEST_F(ReceiverTest, StreamKeysTouchNoHardware)
{
    receiver_apply_all();
    std::vector<uint32_t> before;
    for (uint32_t off = 0; off < reg::BANK_BYTES; off += 4)
        before.push_back(reg_read(off));
    std::map<std::string, std::string> files;
    for (auto& e : std::filesystem::directory_iterator(fake.path()))
        files[e.path().filename()] = read_file(e.path());
    // Emptying the directory makes any attribute write visible as a new file, even one that
    // repeats the old value.
    for (auto& e : std::filesystem::directory_iterator(fake.path()))
        std::filesystem::remove(e.path());

    change("stream_q", "50");
    change("stream_res", "\"cif\"");
    change("vang_bw", "\"27\"");
    for (uint32_t off = 0; off < reg::BANK_BYTES; off += 4)
        EXPECT_EQ(reg_read(off), before[off / 4]) << off;
    EXPECT_TRUE(std::filesystem::is_empty(fake.path()));
}

TEST_F(ReceiverTest, LnbChangesLogTheLnbLine)
{
    store("lnbs", R"([{"id":4,"naam":"Ku","lo":9750,"boven":false}])");
    LogCapture log;
    change("lnb", "4");
    EXPECT_TRUE(log.contains("LNB Ku: V (13 V), 22 kHz off (nog geen ESP32)"));
    change("pol", "\"H\"");
    EXPECT_TRUE(log.contains("LNB Ku: H (18 V), 22 kHz off (nog geen ESP32)"));
}

TEST_F(ReceiverTest, ActiveFilterFromTheStatusBlock)
{
    // Code 14 = 0b01110: bits 27-29 hold 0b110, bits 14-15 hold 0b01.
    reg_write(reg::ST_LOCK, 6u << 27 | 1u << 14);
    EXPECT_EQ(active_filter_mhz(), 14);
    // Code 28 is 0b11100: the upper two bits, 3, go to bits 14-15 and the lower three, 4, to bits
    // 27-29. The code is then looked up in the filter table, which gives 33 MHz.
    reg_write(reg::ST_LOCK, 28u >> 3 << 14 | (28u & 7) << 27);
    EXPECT_EQ(active_filter_mhz(), 33);
    reg_write(reg::ST_LOCK, 0);
    EXPECT_EQ(active_filter_mhz(), 0);
    bank_set_present(false);
    reg_write(reg::ST_LOCK, 6u << 27 | 1u << 14);
    // Without a bank the status word does not count, and the answer is 0, the same as for code 0.
    EXPECT_EQ(active_filter_mhz(), 0);
}

TEST_F(ReceiverTest, AmVideoBandwidth)
{
    EXPECT_EQ(am_video_mhz(), 5);
    store("vbw", "\"3\"");
    EXPECT_EQ(am_video_mhz(), 3);
    store("vbw", "\"2\"");
    EXPECT_EQ(am_video_mhz(), 2);
}

} // namespace
