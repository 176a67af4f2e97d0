#include "hw/board_sim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "support/test_support.h"

namespace {

constexpr int64_t MHZ = 1000000;

// The simulated board opened on a fresh directory, fast status rate unless a test sets it.
class BoardSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the board opens, so that values from the calling shell cannot change the
        // expected numbers.
        unsetenv("NEP_NZ");
        unsetenv("NEP_CN27");
        board_reset_for_test();
        iio_reset_for_test();
        fake = dir.file("nep");
        ASSERT_EQ(board_open(fake.c_str()), 0);
    }
    // Runs after a failed ASSERT too, so variables set by one test do not reach the next.
    void TearDown() override
    {
        unsetenv("NEP_NZ");
        unsetenv("NEP_CN27");
        board_reset_for_test();
        iio_reset_for_test();
    }

    // Hertz as decimal text. The next step or capture reads the file again and follows it.
    void set_lo(int64_t hz) { write_file(fake + "/out_altvoltage0_RX_LO_frequency", std::to_string(hz) + "\n"); }
    std::string rssi() { return read_file(fake + "/in_voltage0_rssi"); }

    // Copies the whole buffer out of the frame store, so a later step cannot change what a test
    // compares.
    std::vector<uint8_t> buffer(int n)
    {
        std::vector<uint8_t> out(reg::FRAME_BUFFER_BYTES);
        frame_copy(out.data(), frame_buffer(n), out.size());
        return out;
    }

    // The four bytes of the pixel pair starting at pixel x of line y.
    static std::vector<int> pair(const std::vector<uint8_t>& b, size_t pitch, int y, int x)
    {
        size_t o = size_t(y) * pitch + size_t(x) * 2;
        return {b[o], b[o + 1], b[o + 2], b[o + 3]};
    }

    TempDir dir;
    std::string fake;
};

// No step has run yet, so the files hold their start values and the lock register is still 0.
TEST_F(BoardSimTest, SetupWritesInitialFilesAndIdentityRegisters)
{
    struct stat st {};
    ASSERT_EQ(stat(fake.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(fake + "/out_altvoltage0_RX_LO_frequency"), "1252000000\n");
    EXPECT_EQ(read_file(fake + "/in_voltage0_hardwaregain"), "42.000000 dB\n");
    EXPECT_EQ(read_file(fake + "/in_voltage0_gain_control_mode"), "slow_attack\n");
    EXPECT_EQ(read_file(fake + "/in_voltage0_rssi"), "88.25 dB\n");
    EXPECT_EQ(read_file(fake + "/in_temp0_input"), "39000\n");
    EXPECT_TRUE(fake_board());
    EXPECT_EQ(iio_device_dir(), fake);
    EXPECT_EQ(reg_read(reg::ID), 0x4F524231u);
    EXPECT_EQ(reg_read(reg::BUILD_TIME), 0x26102318u);
    EXPECT_EQ(reg_read(reg::REVISION), 0xA955938Fu);
    EXPECT_EQ(reg_read(reg::STATUS_RATE), 312u);
    EXPECT_EQ(reg_read(reg::ST_LOCK), 0u);
    // The file counts thousandths of a degree, so 39000 reads as 39.0.
    EXPECT_EQ(ad936x_temperature(), 39.0);
    EXPECT_EQ(zynq_temperature(), 46.0);
}

// The first tick after opening takes a step whatever its time is, so one call fills the status
// block.
TEST_F(BoardSimTest, LoJustAboveStrongStationLocks)
{
    set_lo(1252300000);
    board_sim_tick(1000);
    EXPECT_EQ(reg_read(reg::ST_LOCK), 0xD6C00000u);
    // 0.3 MHz = 728 units of 412 Hz, in both halves.
    EXPECT_EQ(reg_read(reg::ST_VIDEO_LEVELS), 0x02D802D8u);
    EXPECT_EQ(reg_read(reg::ST_TIMING), 0x33070000u);
    // The field from bit 24 holds u less 10, rounded down: 37.25 gives 27.
    EXPECT_EQ(reg_read(reg::ST_CN), 0x80000000u | (27u << 24)); // u = 37.25
    EXPECT_EQ(reg_read(reg::ST_EVENTS), 0u);
    EXPECT_EQ(reg_read(reg::ST_VIDEO_SN), (245u << 16) | 300);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_HLOCK | reg::ST_SEARCH_VLOCK);
    EXPECT_EQ(reg_read(reg::ST_NICAM), 0xA1900000u);
    EXPECT_EQ(reg_read(reg::ST_NICAM_NAME1), 0x50413352u); // "PA3R"
    EXPECT_EQ(reg_read(reg::ST_NICAM_NAME2), 0x555A2020u); // "UZ  "
    EXPECT_EQ(reg_read(reg::ST_FM_CARRIERS), 0x13881388u);
    EXPECT_EQ(reg_read(reg::ST_NOISE_L), 400u);
    EXPECT_EQ(reg_read(reg::ST_NOISE_R), 400u);
    // At t = 1 s: left 25597, right 8620; the FM meter carries halves, left on top.
    EXPECT_EQ(reg_read(reg::ST_METER_NICAM), 0x63FD21ACu);
    // 25597 / 2 is rounded down to 12798, 0x31FE; 8620 / 2 is 4310, 0x10D6.
    EXPECT_EQ(reg_read(reg::ST_METER_FM), 0x31FE10D6u);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 1u);
    // At 64 us a line, 312 lines are 19.97 ms, cut to 19. The frame counter grows by this period
    // at each step.
    EXPECT_EQ(reg_read(reg::ST_NICAM_FRAMES), 19u); // 312 lines = 19 ms
    EXPECT_EQ(rssi(), "72.00 dB\n");
}

TEST_F(BoardSimTest, AfcEstimateReadsTheOffsetItself)
{
    set_lo(1251200000); // 0.8 MHz below the station
    board_sim_tick(0);
    uint32_t v = reg_read(reg::ST_VIDEO_LEVELS);
    // The halves are signed: an LO below the station makes them negative, about -800000 / 412 =
    // -1942. Where both are equal the second term of the estimate is zero.
    int hi = int16_t(v >> 16), lo = int16_t(v & 0xFFFF);
    double est_hz = (hi + 2.0 * (hi - lo) / 3.0) * 412.0;
    EXPECT_NEAR(est_hz, -800000.0, 412.0);
}

TEST_F(BoardSimTest, LoFarFromStationsIsNoise)
{
    set_lo(1500 * MHZ);
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE);
    board_sim_tick(1000);
    // Differs from the locked value 0xD6C00000 only in the top two bits.
    EXPECT_EQ(reg_read(reg::ST_LOCK), 0x16C00000u);
    EXPECT_EQ(reg_read(reg::ST_CN), 0xC0000000u);
    EXPECT_EQ(reg_read(reg::ST_TIMING), 0u);
    // This is 300 times 0x30000, the factor used in the weak-station table.
    EXPECT_EQ(reg_read(reg::ST_EVENTS), 0x3840000u);
    EXPECT_EQ(reg_read(reg::ST_VIDEO_SN), (12686u << 16) | 300);
    EXPECT_EQ(reg_read(reg::ST_VIDEO_LEVELS), 0x7FFF7FFFu); // 220 MHz off, held at the limit
    EXPECT_EQ(reg_read(reg::ST_SEARCH), 0u);
    EXPECT_EQ(reg_read(reg::ST_NICAM), 0x21900001u);
    EXPECT_EQ(reg_read(reg::ST_FM_CARRIERS), 0u);
    EXPECT_EQ(reg_read(reg::ST_NOISE_L), 2450u);
    EXPECT_EQ(reg_read(reg::ST_NOISE_R), 2450u);
    EXPECT_EQ(reg_read(reg::ST_METER_NICAM), 0u);
    EXPECT_EQ(reg_read(reg::ST_METER_FM), 0x003C003Cu);
    // Against 0xC0010001 for the colour bars only bit 30, the burst, is missing: noise is stored
    // as a picture too.
    EXPECT_EQ(reg_read(reg::PICTURE), 0x80010001u);
    EXPECT_EQ(rssi(), "120.00 dB\n");

    auto b = buffer(1);
    int distinct = 0;
    for (int y = 0; y < 288; y++)
        for (int x = 0; x < 352; x += 2) {
            auto p = pair(b, 704, y, x);
            ASSERT_EQ(p[1], 128);
            ASSERT_EQ(p[3], 128);
            // The two luma values of a pair may be equal by chance, so the pairs that differ are
            // counted, out of 288 * 176 = 50688.
            distinct += p[0] != p[2];
        }
    EXPECT_GT(distinct, 20000); // random luma, not a flat grey
}

TEST_F(BoardSimTest, WeakStationsFillTheirLevelFields)
{
    // The values fit u = p - 2.5 * d, with d the distance in MHz and p 38 at 1252, 26 at 1280 and
    // 17 at 2330 MHz. At 3.4 MHz this gives 17 - 8.5 = 8.5; less 10 that is negative, and it is
    // held at 0.
    struct Case {
        int64_t lo_hz;
        uint32_t cn, events, nicam, carriers;
    } cases[] = {
        // 2330 station at 3.4 MHz: u = 8.5, below the C/N floor (not into bits 30-31).
        {2333400000, 0x80000000u, 16u * 0x30000, 0x21900001u, 0x13881388u},
        // 1280 station: u = 24.25 and 23.5.
        {1280700000, 0x80000000u | (14u << 24), 0u, 0xA1900000u, 0x13881388u},
        {1281000000, 0x80000000u | (13u << 24), 1u * 0x30000, 0xA1900000u, 0x13881388u},
    };
    int64_t now = 0;
    for (const auto& c : cases) {
        set_lo(c.lo_hz);
        // The default period is 19 ms, so 100 ms between the cases leaves a step due each time.
        board_sim_tick(now += 100);
        EXPECT_EQ(reg_read(reg::ST_CN), c.cn) << c.lo_hz;
        EXPECT_EQ(reg_read(reg::ST_EVENTS), c.events) << c.lo_hz;
        EXPECT_EQ(reg_read(reg::ST_NICAM), c.nicam) << c.lo_hz;
        EXPECT_EQ(reg_read(reg::ST_FM_CARRIERS), c.carriers) << c.lo_hz;
        EXPECT_EQ(reg_read(reg::ST_SEARCH), 0u) << c.lo_hz; // d >= 0.6: no lock bits
    }
    // The name comes from the station near the last LO, four characters a register with the first
    // in the top byte.
    EXPECT_EQ(reg_read(reg::ST_NICAM_NAME1), 0x5045314Fu); // "PE1O"
    EXPECT_EQ(reg_read(reg::ST_NICAM_NAME2), 0x52422020u); // "RB  "
}

TEST_F(BoardSimTest, FmSoundChoiceShowsInNicamWord)
{
    reg_write(reg::SOUND_SOURCE, 1);
    board_sim_tick(0);
    // Source 1 sets the lowest bit only. The top bit, which is clear in noise, stays set.
    EXPECT_EQ(reg_read(reg::ST_NICAM), 0xA1900001u);
    reg_write(reg::SOUND_SOURCE, 2);
    board_sim_tick(100);
    EXPECT_EQ(reg_read(reg::ST_NICAM), 0xA1900000u);
}

// The strobe shows the search as busy at once, but its second is counted from the first tick after
// it: from 5000 to 6000.
TEST_F(BoardSimTest, SearchTenMegahertzAbovePointsDownToTheStation)
{
    reg_write(reg::STATUS_RATE, 16); // a step every millisecond
    set_lo(1262 * MHZ);
    reg_write(reg::STROBE, reg::STROBE_SEARCH);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_BUSY);
    board_sim_tick(5000); // arms the one-second searcher
    board_sim_tick(5999);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_BUSY);
    board_sim_tick(6000);
    uint32_t s = reg_read(reg::ST_SEARCH);
    EXPECT_EQ(s, 0x6309326Cu);
    // Positions in 25 kHz steps, 10-bit signed: sync tip 10.9 MHz and black 10.1 MHz down.
    auto field = [](uint32_t v) { return int(v & 0x3FF) - ((v & 0x200) ? 0x400 : 0); };
    EXPECT_EQ(field(s >> 10), -436);
    // The low ten bits are 0x26C = 620. Bit 9 is set, so 620 - 1024 = -404, and 404 steps of 25
    // kHz are 10.1 MHz.
    EXPECT_EQ(field(s), -404);
    EXPECT_EQ((s >> 24) & 0x0F, 3u); // found and black valid

    // The result stays until the next start.
    board_sim_tick(9000);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), 0x6309326Cu);
}

TEST_F(BoardSimTest, SearchFarFromEveryStationFindsNothing)
{
    reg_write(reg::STATUS_RATE, 16);
    set_lo(1700 * MHZ);
    reg_write(reg::STROBE, reg::STROBE_SEARCH);
    board_sim_tick(0);
    board_sim_tick(999);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_BUSY);
    board_sim_tick(1000);
    // The nearest station is 420 MHz away. With the busy bit gone as well, zero means finished
    // without a result.
    EXPECT_EQ(reg_read(reg::ST_SEARCH), 0u);
}

TEST_F(BoardSimTest, NewSearchRearmsTheTimer)
{
    reg_write(reg::STATUS_RATE, 16);
    set_lo(1700 * MHZ);
    reg_write(reg::STROBE, reg::STROBE_SEARCH);
    board_sim_tick(0);
    board_sim_tick(1000);
    ASSERT_EQ(reg_read(reg::ST_SEARCH), 0u);
    set_lo(1251 * MHZ);
    reg_write(reg::STROBE, reg::STROBE_SEARCH);
    // The first tick after the second strobe starts a new second. Measured against the old end
    // time of 1000, the search would finish here.
    board_sim_tick(2000);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_BUSY); // not done at once
    board_sim_tick(3000);
    // Only the top byte is compared; the positions below it depend on the LO.
    EXPECT_EQ(reg_read(reg::ST_SEARCH) & 0xFF000000u, 0x63000000u);
}

// The variable is read again while the board is open. A missing number leaves 400 in its place,
// and a large one keeps its low 16 bits: 70000 - 65536 = 4464.
TEST_F(BoardSimTest, NoiseCountsFromEnvironment)
{
    struct Case {
        const char* value;
        uint32_t left, right;
    } cases[] = {{"100,200", 100, 200}, {"100", 100, 400}, {"", 400, 400}, {"70000,5", 70000 & 0xFFFF, 5}};
    int64_t now = 0;
    for (const auto& c : cases) {
        setenv("NEP_NZ", c.value, 1);
        board_sim_tick(now += 100);
        EXPECT_EQ(reg_read(reg::ST_NOISE_L), c.left) << c.value;
        EXPECT_EQ(reg_read(reg::ST_NOISE_R), c.right) << c.value;
    }
}

TEST_F(BoardSimTest, StatusRateBelowSixteenLinesStepsEveryMillisecond)
{
    // Five lines last 0.32 ms, which would round down to a period of 0. The period is held at 1 ms
    // instead, so a second tick at the same time takes no step.
    reg_write(reg::STATUS_RATE, 5);
    board_sim_tick(1000);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 1u);
    board_sim_tick(1000);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 1u);
    board_sim_tick(1001);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 2u);
}

TEST_F(BoardSimTest, SlowestStatusRateUsesElevenBits)
{
    // 1042 * 64 us is 66.7 ms, cut to 66. Read as 18 lines the period would be 1 ms, and the tick
    // at 65 would already step.
    reg_write(reg::STATUS_RATE, 1042); // 66 ms; ten bits would read 18 lines
    board_sim_tick(0);
    board_sim_tick(65);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 1u);
    board_sim_tick(66);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 2u);
}

TEST_F(BoardSimTest, NoPictureWithoutCaptureBit)
{
    // A value the simulation would not write, to show that the step leaves the register alone
    // rather than clearing it.
    reg_write(reg::PICTURE, 0x1234);
    board_sim_tick(0);
    EXPECT_EQ(reg_read(reg::PICTURE), 0x1234u);
    for (int n = 0; n < 3; n++) {
        auto b = buffer(n);
        EXPECT_EQ(std::count(b.begin(), b.end(), 0), std::ptrdiff_t(b.size())) << n;
    }
}

TEST_F(BoardSimTest, ColourBarsInTheSmallLayout)
{
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE);
    board_sim_tick(0);
    EXPECT_EQ(reg_read(reg::PICTURE), 0xC0010001u); // burst, buffer 1, sequence 1
    auto b = buffer(1);
    // The moving line has luma 235, which tells it apart from the white bar with 253.
    EXPECT_EQ(pair(b, 704, 0, 0), (std::vector<int>{235, 128, 235, 128})); // scrolling white line
    EXPECT_EQ(pair(b, 704, 7, 350), (std::vector<int>{235, 128, 235, 128}));
    EXPECT_EQ(pair(b, 704, 8, 0), (std::vector<int>{253, 128, 253, 128}));
    // Eight bars across 352 pixels are 44 pixels each, so pixel 42 starts the last pair of the
    // first bar and 44 the first pair of the second.
    EXPECT_EQ(pair(b, 704, 8, 42), (std::vector<int>{253, 128, 253, 128}));
    EXPECT_EQ(pair(b, 704, 8, 44), (std::vector<int>{167, 32, 167, 143}));
    EXPECT_EQ(pair(b, 704, 287, 350), (std::vector<int>{0, 128, 0, 128}));
    EXPECT_EQ(b[288 * 704], 0); // nothing after the last line

    // The next picture goes to the next buffer with the line one further down.
    board_sim_tick(100);
    EXPECT_EQ(reg_read(reg::PICTURE), 0xC0020002u);
    auto b2 = buffer(2);
    EXPECT_EQ(pair(b2, 704, 287, 0), (std::vector<int>{235, 128, 235, 128}));
    EXPECT_EQ(pair(b2, 704, 7, 0), (std::vector<int>{253, 128, 253, 128}));
    board_sim_tick(200);
    board_sim_tick(300);
    // The shift binds tighter than the mask, so this takes out the two-bit buffer number.
    EXPECT_EQ(reg_read(reg::PICTURE) >> reg::PICTURE_BUF_SHIFT & 3, 1u); // 1, 2, 0, 1
}

TEST_F(BoardSimTest, FullLayoutWhenTheCaptureSideSelectsIt)
{
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | reg::PICPROC_LAYOUT_D1);
    board_sim_tick(0);
    auto b = buffer(1);
    // 720 pixels fill 1440 bytes and the other 32 are padding. The bars are 90 pixels wide here,
    // which puts the first edge between the pairs at 88 and 90.
    const size_t pitch = 1472;
    EXPECT_EQ(pair(b, pitch, 15, 718), (std::vector<int>{235, 128, 235, 128})); // 8 lines per field
    EXPECT_EQ(pair(b, pitch, 16, 0), (std::vector<int>{253, 128, 253, 128}));
    EXPECT_EQ(pair(b, pitch, 16, 88), (std::vector<int>{253, 128, 253, 128}));
    EXPECT_EQ(pair(b, pitch, 16, 90), (std::vector<int>{167, 32, 167, 143}));
    EXPECT_EQ(pair(b, pitch, 575, 718), (std::vector<int>{0, 128, 0, 128}));
    for (size_t i = 1440; i < pitch; i++)
        EXPECT_EQ(b[16 * pitch + i], 0) << i; // pad up to the pitch untouched
    EXPECT_EQ(b[576 * pitch], 0);

    // One of the two bits alone is the small layout.
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | (1u << reg::PICPROC_LAYOUT_SHIFT));
    board_sim_tick(100);
    auto b2 = buffer(2);
    EXPECT_EQ(pair(b2, 704, 8, 44), (std::vector<int>{167, 32, 167, 143}));
}

TEST_F(BoardSimTest, TwentyFivePicturesASecondMeansEverySecondStep)
{
    // Register 100 bit 1 per step; the sequence counter after it.
    struct Step {
        bool fps25;
        uint32_t seq;
    };
    // While the bit is set, the counter moves on the first of every two steps: 3, 3, 4, 4.
    // Clearing it brings back a picture per step at once.
    const Step steps[] = {{false, 1}, {false, 2}, {true, 3}, {true, 3}, {true, 4}, {true, 4}, {false, 5}, {false, 6}};
    int64_t now = 0;
    for (const Step& s : steps) {
        reg_write(reg::PICPROC, reg::PICPROC_CAPTURE | (s.fps25 ? reg::PICPROC_FPS25 : 0));
        board_sim_tick(now);
        now += 100;
        EXPECT_EQ(reg_read(reg::PICTURE) & reg::PICTURE_SEQ_MASK, s.seq) << "at " << now;
    }
}

// A late main loop catches up its status steps in a burst; the pictures keep their rate,
// or the burst would lap the three buffers while the capture side copies one.
TEST_F(BoardSimTest, CatchingUpStepsWriteNoPictureFasterThanTheRate)
{
    reg_write(reg::STATUS_RATE, 312); // a step every 19 ms
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE);
    board_sim_tick(1000);
    ASSERT_EQ(reg_read(reg::STATUS_COUNT), 1u);
    ASSERT_EQ(reg_read(reg::PICTURE) & reg::PICTURE_SEQ_MASK, 1u);
    // Steps were due at 1019, 1038 and 1057. It takes three calls at the same time to catch up, as
    // one tick never runs two steps.
    for (int i = 0; i < 3; i++)
        board_sim_tick(1057); // three steps late
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 4u) << "the status steps catch up";
    EXPECT_EQ(reg_read(reg::PICTURE) & reg::PICTURE_SEQ_MASK, 2u) << "one picture for the burst";
    // 1057 + 19: back on schedule, with one step and one picture.
    board_sim_tick(1076);
    EXPECT_EQ(reg_read(reg::PICTURE) & reg::PICTURE_SEQ_MASK, 3u);
}

TEST_F(BoardSimTest, DemodulatorFrequencyIncludesTheNco)
{
    // The word is a fraction of 54 MHz in 32 bits: 2 MHz gives 159072863. A negative value goes
    // through int32_t to wrap as two's complement, since converting a negative double straight to
    // uint32_t is undefined.
    auto nco_word = [](double hz) { return uint32_t(int32_t(std::lround(hz * 4294967296.0 / 54e6))); };
    struct Case {
        const char* what;
        int64_t lo_hz;
        double nco_hz;
        uint32_t video, iq;
    } cases[] = {
        {"FM, NCO up", 1250 * MHZ, 2e6, 0, 0},
        {"FM, NCO down", 1254 * MHZ, -2e6, 0, 0},
        {"FM, I and Q swapped", 1254 * MHZ, 2e6, 0, reg::IQ_SWAP},
        {"FM, swapped and negated", 1250 * MHZ, 2e6, 0, reg::IQ_SWAP | reg::IQ_NEGATE_Q},
        {"AM, LO 1.5 MHz below", 1250500000, 1.5e6 + 3.5e6, reg::VIDEO_AM, 0},
    };
    int64_t now = 0;
    for (const auto& c : cases) {
        set_lo(c.lo_hz);
        reg_write(reg::NCO, nco_word(c.nco_hz));
        reg_write(reg::VIDEO, c.video);
        reg_write(reg::IQ_INPUT, c.iq);
        board_sim_tick(now += 100);
        EXPECT_EQ(reg_read(reg::ST_LOCK), 0xD6C00000u) << c.what;
        EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_HLOCK | reg::ST_SEARCH_VLOCK) << c.what;
        EXPECT_EQ(reg_read(reg::ST_VIDEO_LEVELS), 0u) << c.what;
    }
    // LO on the station but the NCO 5 MHz away: out of range.
    set_lo(1252 * MHZ);
    // The last case left AM on. With its 3.5 MHz taken off, the NCO would end only 1.5 MHz from
    // the station.
    reg_write(reg::VIDEO, 0);
    reg_write(reg::IQ_INPUT, 0);
    reg_write(reg::NCO, nco_word(5e6));
    board_sim_tick(now += 100);
    EXPECT_EQ(reg_read(reg::ST_LOCK), 0x16C00000u);
}

// At 0 Hz no station is near, so the step gives the same lock and signal strength as noise.
TEST_F(BoardSimTest, UnreadableLoCountsAsZero)
{
    write_file(fake + "/out_altvoltage0_RX_LO_frequency", "");
    board_sim_tick(0);
    EXPECT_EQ(reg_read(reg::ST_LOCK), 0x16C00000u);
    EXPECT_EQ(rssi(), "120.00 dB\n");
}

TEST_F(BoardSimTest, NicamCountersGrow)
{
    reg_write(reg::STATUS_RATE, 16);
    board_sim_tick(0);
    board_sim_tick(10);
    // The second tick comes 10 ms later but is one step of 1 ms, so it adds one frame: the counter
    // follows the steps, not the clock.
    EXPECT_EQ(reg_read(reg::ST_NICAM_FRAMES), 2u);
    set_lo(1253 * MHZ); // u = 35.5: about 1.6e-7 errors per step, only the random 0/1
    for (int i = 0; i < 100; i++)
        board_sim_tick(20 + i);
    // A step adds 0 or 1 here and there are 2 + 100 steps, so 102 is the most possible. The lower
    // limit shows that the counter does not stand still.
    EXPECT_LE(reg_read(reg::ST_NICAM_ERRORS), 102u);
    EXPECT_GT(reg_read(reg::ST_NICAM_ERRORS), 10u);
    EXPECT_GT(reg_read(reg::ST_NICAM_THIRD), 10u);
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 102u);
}

TEST_F(BoardSimTest, Cn27OverrideFromEnvironment)
{
    EXPECT_EQ(board_sim_cn27_override(), std::nullopt);
    setenv("NEP_CN27", "27.5", 1);
    EXPECT_EQ(board_sim_cn27_override(), 27.5);
    // The variable stays set; only the board is no longer the simulated one.
    board_reset_for_test();
    EXPECT_EQ(board_sim_cn27_override(), std::nullopt); // only on the simulated board
}

TEST_F(BoardSimTest, TickDoesNothingOnRealHardware)
{
    board_reset_for_test();
    board_sim_tick(0); // no bank, no fake directory: must not touch anything
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 0u);
}

// The line-synchronous capture: marks and line numbers where the FPGA puts them (at the
// line start with RorazAdod on, 204 samples later without), line 625 followed by line 1.
TEST_F(BoardSimTest, LineSynchronousCaptureMarksEachLine)
{
    struct Case {
        const char* name;
        bool ms;
        int mark;      // sample index of line 2's mark, the line starting at 1727
        int first_tag; // what the capture's first sample (in line 1) carries
    };
    for (const Case& c : {Case{"RorazAdod on", true, 1727, 1}, Case{"RorazAdod off", false, 1727 + 204, 625}}) {
        SCOPED_TRACE(c.name);
        board_reset_for_test();
        ASSERT_EQ(board_open(fake.c_str()), 0);
        reg_write(reg::MS_CONFIG, c.ms ? reg::MS_ON : 0);
        std::vector<int16_t> s(2 * 1728 * 3);
        ASSERT_EQ(board_sim_capture(2, s.data(), 1728 * 3), 1728 * 3);
        auto tag = [&](int i) { return uint16_t(s[2 * i + 1]); };
        EXPECT_EQ(tag(0), c.first_tag);
        EXPECT_EQ(tag(c.mark - 1), 1);
        EXPECT_EQ(tag(c.mark), 0x8000 | 2);
        EXPECT_EQ(tag(c.mark + 1), 2);
        EXPECT_EQ(tag(c.mark + 1728), 0x8000 | 3);
        // Line 2 starts with its broad pulse whatever its mark.
        EXPECT_LE(s[2 * 1727], 47);
        EXPECT_LE(s[2 * (1727 + 700)], 47);
    }
    board_reset_for_test();
    ASSERT_EQ(board_open(fake.c_str()), 0);
    reg_write(reg::MS_CONFIG, reg::MS_ON);
    std::vector<int16_t> more(2 * 1728 * 624);
    board_sim_capture(2, more.data(), 1728 * 624);
    EXPECT_EQ(uint16_t(more[2 * (1728 * 624 - 1) + 1]), 0x8000 | 625);
    std::vector<int16_t> wrap(2 * 1728);
    board_sim_capture(2, wrap.data(), 1728);
    EXPECT_EQ(uint16_t(wrap[2 * 1727 + 1]), 0x8000 | 1);
}

// Tuned to a station the samples are its bars as a PAL composite line: sync pulses of the
// field interval, a burst on the back porch, each bar's luma and a chroma amplitude that
// only the white and black bars lack. Off the air they are noise without sync.
TEST_F(BoardSimTest, LineSynchronousCaptureIsTheStationsCompositeVideo)
{
    reg_write(reg::MS_CONFIG, reg::MS_ON);
    std::vector<int16_t> s(2 * 1728 * 626);
    ASSERT_EQ(board_sim_capture(2, s.data(), 1728 * 626), 1728 * 626);
    // Line L starts at sample 1728 (L - 2) + 1727 of this capture, line 1 after line 625.
    auto at = [&](int line, int pos) { return int(s[2 * ((line + 623) % 625 * 1728 + 1727 + pos)]); };
    struct Span {
        int lo, hi;
    };
    auto span = [&](int line, int from, int to) {
        Span r{1 << 20, -(1 << 20)};
        for (int p = from; p < to; p++)
            r.lo = std::min(r.lo, at(line, p)), r.hi = std::max(r.hi, at(line, p));
        return r;
    };
    auto mean = [&](int line, int from, int to) {
        double sum = 0;
        for (int p = from; p < to; p++)
            sum += at(line, p);
        return sum / (to - from);
    };
    struct Pulse {
        int line, low_to, high_at; // low from 0 to low_to, blanking at high_at
    };
    for (Pulse p : {Pulse{100, 126, 140}, Pulse{1, 736, 760}, Pulse{4, 62, 80}, Pulse{316, 62, 80}, Pulse{314, 736, 760}}) {
        SCOPED_TRACE(p.line);
        EXPECT_LE(span(p.line, 0, p.low_to + 1).hi, 47);
        EXPECT_NEAR(at(p.line, p.high_at), 83, 2);
    }
    EXPECT_LE(span(1, 864, 864 + 736).hi, 47) << "the second broad pulse of line 1";
    EXPECT_GE(span(100, 864, 900).lo, 82) << "no pulse in the middle of a picture line";

    const Span burst = span(100, 168, 208), porch = span(100, 130, 165);
    EXPECT_NEAR(burst.hi - burst.lo, 37, 4) << "150 mV of burst, 86 codes being 700 mV";
    EXPECT_LE(porch.hi - porch.lo, 2);
    EXPECT_LE(span(10, 284, 1680).hi - span(10, 284, 1680).lo, 2) << "line 10 carries no picture";

    // The bars (174.5 samples each): luma at the picture's Y, chroma except white and black.
    const double luma[8] = {253, 167, 132, 110, 78, 56, 21, 0};
    for (int bar = 0; bar < 8; bar++) {
        SCOPED_TRACE(bar);
        const int from = 284 + bar * 1396 / 8 + 20, to = from + 130;
        EXPECT_NEAR(mean(100, from, to), 83 + luma[bar] * 86 / 255, 2.5);
        const Span c = span(100, from, to);
        if (bar == 0 || bar == 7)
            EXPECT_LE(c.hi - c.lo, 2);
        else
            EXPECT_GE(c.hi - c.lo, 30);
    }

    set_lo(1400 * MHZ);
    ASSERT_EQ(board_sim_capture(2, s.data(), 1728 * 2), 1728 * 2);
    for (int i = 0; i < 1728 * 2; i++)
        ASSERT_GT(s[2 * i], 55) << i;
}

TEST_F(BoardSimTest, DemodulatedCaptureFollowsTheLine)
{
    std::vector<int16_t> s(2 * 1728);
    ASSERT_EQ(board_sim_capture(1, s.data(), 1728), 1728);
    // 27 MS/s: 1728 samples per 64 us line; sync for the first 7 %.
    for (int i = 0; i < 110; i++) {
        // A sample counts units of 412 Hz, so the sync at -3.8 MHz is about -9223. 7 % of 1728 is
        // 120 samples, and stopping at 110 stays clear of the edge.
        EXPECT_NEAR(s[2 * i], -3800000 / 412, 600) << i;
        EXPECT_EQ(s[2 * i + 1], 0);
    }
    // After the sync the line rises from -2 MHz towards 4 MHz. The middle is at 1 MHz, about 2427
    // units, and sample 1700 at about 9473.
    EXPECT_NEAR(s[2 * 864], (0.5 * 6e6 - 2e6) / 412, 600);
    EXPECT_NEAR(s[2 * 1700], (1700.0 / 1728 * 6e6 - 2e6) / 412, 600);
}

TEST_F(BoardSimTest, ComplexCaptureHasCarrierAmplitude)
{
    std::vector<int16_t> s(2 * 16384);
    ASSERT_EQ(board_sim_capture(0, s.data(), 16384), 16384);
    for (int i = 0; i < 16384; i++) {
        // Noise moves the length of each sample around the carrier's 900; 142 is also the limit
        // for noise alone in the next test.
        double mag = std::hypot(s[2 * i], s[2 * i + 1]);
        ASSERT_GT(mag, 900 - 142) << i;
        ASSERT_LT(mag, 900 + 142) << i;
    }
}

// The capture holds what the stations put around the LO: a carrier at the station's offset
// with its level while one is in the band, noise alone where none is.
TEST_F(BoardSimTest, ComplexCaptureFollowsTheStations)
{
    constexpr int N = 1 << 16;
    std::vector<int16_t> s(2 * N);
    struct Seen {
        double mean_amplitude, max_amplitude, mean_hz;
    };
    // EXPECT rather than ASSERT in here, because ASSERT needs a function that returns void.
    auto capture_at = [&](int64_t lo_hz) {
        set_lo(lo_hz);
        EXPECT_EQ(board_sim_capture(0, s.data(), N), N);
        double sum = 0, top = 0, turn = 0;
        for (int i = 0; i < N; i++) {
            double m = std::hypot(s[2 * i], s[2 * i + 1]);
            sum += m;
            top = std::max(top, m);
            if (i > 0) {
                std::complex<double> a(s[2 * i - 2], s[2 * i - 1]), b(s[2 * i], s[2 * i + 1]);
                // The angle between neighbouring samples gives the frequency: 12 MHz at 54 MS/s
                // turns 1.4 rad a sample. Beyond 27 MHz, half a turn, the sign would flip.
                turn += std::arg(b * std::conj(a));
            }
        }
        return Seen{sum / N, top, turn / (N - 1) * 54e6 / (2 * M_PI)};
    };
    Seen on = capture_at(1252 * MHZ);
    Seen below = capture_at(1240 * MHZ);
    Seen weak = capture_at(1280 * MHZ);
    Seen none = capture_at(1400 * MHZ);
    EXPECT_NEAR(on.mean_amplitude, 900, 40);
    EXPECT_NEAR(below.mean_amplitude, 900, 40);
    // Subtracting the capture on the station takes out the mean that the modulation itself has.
    EXPECT_NEAR(below.mean_hz - on.mean_hz, 12e6, 0.3e6) << "the 1252 MHz station 12 MHz above the LO";
    // 10 to the power -0.6 is 0.251, so the expected amplitude is about 226.
    EXPECT_NEAR(weak.mean_amplitude, 900 * std::pow(10.0, -12 / 20.0), 40) << "the 1280 MHz station is 12 dB weaker";
    EXPECT_LT(none.max_amplitude, 142) << "no station within reach of 1400 MHz: noise alone";

    // Mirrored by the board: the carrier lies below the LO.
    reg_write(reg::IQ_INPUT, reg::IQ_SWAP);
    Seen mirrored = capture_at(1240 * MHZ);
    reg_write(reg::IQ_INPUT, 0);
    Seen on_again = capture_at(1252 * MHZ);
    // The mirror negates both the 12 MHz and the mean of the modulation. Adding the unmirrored
    // capture cancels that mean and leaves -12 MHz.
    EXPECT_NEAR(mirrored.mean_hz + on_again.mean_hz, -12e6, 0.6e6);

    // The demodulated capture is noise too while nothing is in range.
    set_lo(1400 * MHZ);
    ASSERT_EQ(board_sim_capture(1, s.data(), 1728), 1728);
    // 49 units are about 20 kHz, small beside the -9223 of a sync.
    for (int i = 0; i < 1728; i++)
        ASSERT_LE(std::abs(s[2 * i]), 49) << i;
}

TEST_F(BoardSimTest, CaptureRefusesUnknownModes)
{
    // Room for two samples. Asking for none is valid and returns 0, while a mode outside 0 to 2 or
    // a null buffer gives -1.
    int16_t s[4];
    EXPECT_EQ(board_sim_capture(3, s, 2), -1);
    EXPECT_EQ(board_sim_capture(-1, s, 2), -1);
    EXPECT_EQ(board_sim_capture(0, s, 0), 0);
    EXPECT_EQ(board_sim_capture(0, nullptr, 2), -1);
}

// The picture threads read the frame store and the status block while the main thread
// steps; with the thread sanitizer this shows the words are accessed atomically.
TEST_F(BoardSimTest, ReadersRunAlongsideTheStep)
{
    reg_write(reg::PICPROC, reg::PICPROC_CAPTURE);
    reg_write(reg::STATUS_RATE, 16);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> line(704);
        uint32_t sum = 0;
        while (!stop.load()) {
            int n = int(reg_read(reg::PICTURE) >> reg::PICTURE_BUF_SHIFT & 3);
            // The two-bit field could hold 3, but the buffers are 0 to 2.
            if (n < 3)
                frame_copy(line.data(), frame_buffer(n), line.size());
            // Puts both reads to use; the sum itself has no meaning.
            sum += line[0] + reg_read(reg::ST_LOCK);
        }
        EXPECT_GE(sum, 0u);
    });
    for (int i = 0; i < 20; i++)
        board_sim_tick(i);
    // Has to come before join(), or the reader would loop for ever.
    stop.store(true);
    reader.join();
    // The ticks are 1 ms apart, as long as the period, so each of the 20 takes a step whatever the
    // reader does.
    EXPECT_EQ(reg_read(reg::STATUS_COUNT), 20u);
}

} // namespace
