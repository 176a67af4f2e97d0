// The spectrum analyses on synthetic captures with known results: message bytes, JSON,
// C/N and channel level with their smoothing and expiry, the AM carrier and peak list,
// and the capture from the IIO buffer device.
#include "picture/iq_spectrum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "hw/board.h"
#include "hw/iio.h"
#include "support/test_support.h"

namespace {

constexpr int N = 2048;
constexpr int BLOCKS = SPEC_CAPTURE_SAMPLES / N;
constexpr double U = BLOCKS * 4398046511104.0; // blocks x 2^42
constexpr double BIN_HZ = 54e6 / N;

class SpectrumTest : public ::testing::Test {
protected:
    void SetUp() override { spectrum_reset_for_test(); }
    void TearDown() override { spectrum_reset_for_test(); }

    std::vector<int16_t> capture = std::vector<int16_t>(2 * SPEC_CAPTURE_SAMPLES, 0);
    uint8_t msg[SPEC_MSG_BYTES] = {};
};

// Complex tones exactly on FFT bins; Hann windowing puts each into its bin and the two
// neighbours only, at A N / 2 and A N / 4.
struct Tone {
    int bin; // natural order, negative frequencies as bin - 2048 or bin >= 1024
    double amp;
};
void add_tones(std::vector<int16_t>& cap, std::initializer_list<Tone> tones)
{
    for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
        std::complex<double> z = 0;
        for (const Tone& t : tones) {
            double a = 2 * M_PI * double((int64_t(i) * ((t.bin + N) % N)) % N) / N;
            z += std::polar(t.amp, a);
        }
        cap[size_t(2 * i)] = int16_t(std::lround(z.real()));
        cap[size_t(2 * i + 1)] = int16_t(std::lround(z.imag()));
    }
}

std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST_F(SpectrumTest, IfMessageIsExactByteForByte)
{
    // +13.5 MHz, -13.5 MHz and DC: integer samples, so every other bin stays empty.
    add_tones(capture, {{512, 1542}, {1536, 23}, {0, 386}});
    SpecJob job;
    job.lo_hz = 1252000000;
    job.carrier_hz = 1500000;
    job.iq_sign = -1;
    job.gain_db = 42;
    ASSERT_EQ(spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);

    const std::vector<uint8_t> header = {
        'O', 'R', 'B', 3,           // header and type
        0, 0, 0x00, 0x04,           // IF, 0, N = 1024
        0x60, 0xfe, 0xcd, 0xcb,     // f0 = -27 MHz
        0x60, 0xfe, 0x4d, 0x47,     // df = 52734.375 Hz
        0x00, 0x00, 0x00, 0x40, 0x00, 0xa8, 0xd2, 0x41, // LO 1252 MHz
        0x00, 0x1b, 0xb7, 0xc9,     // centre -1.5 MHz (sign -1)
        0xd8, 0xff, 0, 0,           // db0 = 2 - 42
    };
    EXPECT_EQ(bytes(msg, 32), header);
    // The levels do not depend on the gain: it moves db0 and the values together.
    std::vector<uint8_t> want(SPEC_VALUES, 0);
    want[255] = 123; // -13.5 MHz and its lower neighbour
    want[256] = 137;
    want[511] = 172; // DC
    want[512] = 186;
    want[767] = 196; // +13.5 MHz
    want[768] = 210;
    EXPECT_EQ(bytes(msg + 32, SPEC_VALUES), want);
}

TEST_F(SpectrumTest, IfValuesClampAtBothEnds)
{
    SpecJob job;
    // Silence sits far below db0: byte 0 everywhere.
    ASSERT_EQ(spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);
    EXPECT_EQ(bytes(msg + 32, SPEC_VALUES), std::vector<uint8_t>(SPEC_VALUES, 0));
    // A tone above 12-bit full scale lies more than 127.5 dB above db0: byte 255.
    add_tones(capture, {{512, 30000}});
    ASSERT_EQ(spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);
    EXPECT_EQ(msg[32 + 768], 255);
}

TEST_F(SpectrumTest, IfSwapAndNegateMirrorTheSpectrum)
{
    // A tone at +13.5 MHz: swapping I and Q alone mirrors it to -13.5 MHz; swapping and
    // negating Q together leave it where it is.
    struct Case {
        bool swap, negq;
        int value;
    };
    const Case cases[] = {{false, false, 768}, {true, false, 256}, {false, true, 256}, {true, true, 768}};
    add_tones(capture, {{512, 1000}});
    for (const Case& c : cases) {
        SpecJob job;
        job.rx_swap = c.swap;
        job.rx_negq = c.negq;
        ASSERT_EQ(spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);
        int best = 0;
        for (int i = 1; i < SPEC_VALUES; i++)
            if (msg[32 + i] > msg[32 + best])
                best = i;
        EXPECT_EQ(best, c.value) << c.swap << c.negq;
    }
}

TEST_F(SpectrumTest, NoPublishJobStillMeasuresButLeavesNoMessage)
{
    add_tones(capture, {{512, 1000}});
    SpecJob job;
    job.no_publish = true;
    job.posted_ms = 5000;
    EXPECT_EQ(spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), 0u);
    EXPECT_FALSE(std::isnan(measure_level_dbuv(5000)));
}

TEST_F(SpectrumTest, ShortCapturesGiveNoSpectrum)
{
    SpecJob job;
    EXPECT_EQ(spectrum_if_job(job, capture.data(), N - 1, msg), 0u);
    job.kind = SPEC_BB;
    job.scope_source = true;
    EXPECT_EQ(spectrum_bb_job(job, capture.data(), N - 1, msg), 0u);
    job.scope_source = false;
    EXPECT_EQ(spectrum_bb_job(job, capture.data(), 4096, msg), 0u);
}

TEST_F(SpectrumTest, BasebandFromTheFpgaIsInDbOfFullDeviation)
{
    // A real cosine at 6.75 MHz (bin 512 of 2048 at 27 MS/s) with an amplitude of 1000 codes,
    // i.e. 411 987 Hz of deviation: 20 log10(411987 / 13.5e6) = -30.31 dB, byte 159.
    for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
        static const int16_t wave[4] = {1000, 0, -1000, 0};
        capture[size_t(2 * i)] = wave[i % 4];
        capture[size_t(2 * i + 1)] = 7; // the second word is not baseband
    }
    SpecJob job;
    job.kind = SPEC_BB;
    job.scope_source = true;
    job.lo_hz = 1252000000;
    ASSERT_EQ(spectrum_bb_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);
    const std::vector<uint8_t> header = {
        'O', 'R', 'B', 3, 1, 0, 0x00, 0x04,
        0, 0, 0, 0,                 // f0 = 0
        0x60, 0xfe, 0x4d, 0x46,     // df = 13183.59375 Hz
        0x00, 0x00, 0x00, 0x40, 0x00, 0xa8, 0xd2, 0x41,
        0, 0, 0, 0,                 // centre 0
        0x92, 0xff, 0, 0,           // db0 = -110
    };
    EXPECT_EQ(bytes(msg, 32), header);
    // Each value sums five bins: the tone's three bins fall in values 509..515.
    std::vector<uint8_t> want(SPEC_VALUES, 0);
    const uint8_t around[7] = {144, 158, 159, 159, 159, 158, 144};
    for (int i = 0; i < 7; i++)
        want[size_t(509 + i)] = around[i];
    EXPECT_EQ(bytes(msg + 32, SPEC_VALUES), want);
}

TEST_F(SpectrumTest, BasebandDemodulatedInSoftwareFindsTheModulation)
{
    // An FM carrier 2 MHz above the LO, deviated +-1 MHz by a 3.375 MHz tone (value 256).
    const double fs = 54e6, dev = 1e6, fm = 3.375e6, fc = 2e6;
    double beta = dev / fm;
    for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
        double ph = 2 * M_PI * fc * i / fs + beta * std::sin(2 * M_PI * fm * i / fs);
        capture[size_t(2 * i)] = int16_t(std::lround(1500 * std::cos(ph)));
        capture[size_t(2 * i + 1)] = int16_t(std::lround(1500 * std::sin(ph)));
    }
    SpecJob job;
    job.kind = SPEC_BB;
    job.scope_source = false;
    job.carrier_hz = 2000000;
    ASSERT_EQ(spectrum_bb_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);
    int best = 0;
    for (int i = 1; i < SPEC_VALUES; i++)
        if (msg[32 + i] > msg[32 + best])
            best = i;
    EXPECT_NEAR(best, 256, 1);
    // The phase difference of neighbouring samples sees sin(w/2)/(w/2) of the deviation.
    double w = 2 * M_PI * fm / fs;
    double want_db = 20 * std::log10(dev * std::sin(w / 2) / (w / 2) / 13.5e6);
    EXPECT_NEAR(-110 + msg[32 + 256] * 0.5, want_db, 0.5);
}

// ---- C/N and channel level ----

// A carrier at +13.5 MHz (exact integer samples) and no noise at all: the noise floor is
// then the receiver's own floor of 7.8e-9 x U per bin, and every figure has a closed form.
class CnTest : public SpectrumTest {
protected:
    void SetUp() override
    {
        SpectrumTest::SetUp();
        job.carrier_hz = 13500000;
        job.video_bw_hz = 8e6;
        job.filter_bw_hz = 8e6;
        job.ad_fir_off = true;
        job.ana_bw_mhz = 56;
    }
    void run(double amp, int64_t at_ms)
    {
        for (int i = 0; i < SPEC_CAPTURE_SAMPLES; i++) {
            static const int re[4] = {1, 0, -1, 0}, im[4] = {0, 1, 0, -1};
            capture[size_t(2 * i)] = int16_t(amp * re[i % 4]);
            capture[size_t(2 * i + 1)] = int16_t(amp * im[i % 4]);
        }
        job.posted_ms = at_ms;
        spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg);
    }
    static double carrier_power(double amp) { return BLOCKS * amp * amp * N * N * 3.0 / 8.0; }
    // 303 bins lie within 4 MHz of the carrier; 1022 usable bins within 13.5 MHz (0..27 MHz
    // without the two next to the LO).
    static double cn(double amp, int bins)
    {
        double e = U * 7.8e-9;
        return 10 * std::log10((carrier_power(amp) - bins * e) / (bins * e));
    }
    SpecJob job;
};

TEST_F(CnTest, CarrierOverTheReceiverFloorGivesTheClosedForm)
{
    run(1000, 10000);
    EXPECT_NEAR(measure_cn_video(10000), cn(1000, 303), 0.01);
    EXPECT_NEAR(measure_cn27(10000), cn(1000, 1022), 0.01);
    EXPECT_NEAR(measure_level_dbuv(10000), 10 * std::log10(carrier_power(1000) / U) + 111.5, 0.01);
}

TEST_F(CnTest, GainLowersTheChannelLevel)
{
    job.gain_db = 42;
    run(1000, 10000);
    EXPECT_NEAR(measure_level_dbuv(10000), 10 * std::log10(carrier_power(1000) / U) + 111.5 - 42, 0.01);
}

TEST_F(CnTest, SecondValueIsSmoothedTowardsTheMedian)
{
    run(1000, 10000);
    run(300, 10500);
    double a = cn(1000, 303), b = cn(300, 303);
    // Median of two is their mean; the published value moves 0.3 of the way to it.
    EXPECT_NEAR(measure_cn_video(10500), a + ((a + b) / 2 - a) * 0.3, 0.01);
}

TEST_F(CnTest, ValuesExpireAfter3000MsAndRestartFresh)
{
    run(1000, 10000);
    EXPECT_FALSE(std::isnan(measure_cn27(13000)));
    EXPECT_FALSE(std::isnan(measure_level_dbuv(13000)));
    EXPECT_TRUE(std::isnan(measure_cn27(13001)));
    EXPECT_TRUE(std::isnan(measure_cn_video(13001)));
    EXPECT_TRUE(std::isnan(measure_level_dbuv(13001)));
    // A stale history is dropped: the next value stands alone, unsmoothed.
    run(300, 13001);
    EXPECT_NEAR(measure_cn_video(13001), cn(300, 303), 0.01);
}

TEST_F(CnTest, WithoutTheWideAd936xFilterTheVideoCnIsAbsent)
{
    run(1000, 10000);
    double cn27 = measure_cn27(10000);
    job.ad_fir_off = false;
    run(300, 10100);
    EXPECT_TRUE(std::isnan(measure_cn_video(10100)));
    EXPECT_DOUBLE_EQ(measure_cn27(10100), cn27); // keeps its last value
}

TEST_F(CnTest, AmHasNoCn)
{
    job.am = true;
    job.video_bw_hz = 0;
    run(1000, 10000);
    EXPECT_TRUE(std::isnan(measure_cn_video(10000)));
    EXPECT_TRUE(std::isnan(measure_cn27(10000)));
    EXPECT_FALSE(std::isnan(measure_level_dbuv(10000)));
}

TEST_F(CnTest, NarrowAnalogueFilterScalesTheMeasuredNoise)
{
    // With "ana_bw" at 30 MHz or less the noise is the measured median x 2.5; a noiseless
    // capture then has no floor at all and the C/N is as large as the float rounding allows.
    job.ana_bw_mhz = 30;
    run(1000, 10000);
    EXPECT_GT(measure_cn_video(10000), cn(1000, 303) + 20);
}

// ---- AM carrier and peak list ----

TEST_F(SpectrumTest, AmFindsTheCarrierAndThePeaks)
{
    // LO 1 MHz above the tuned carrier in the mirrored sense (sign -1): c = -1 MHz.
    add_tones(capture, {{-20, 1000}, {100, 300}, {110, 150}, {250, 200}, {400, 500}});
    SpecJob job;
    job.am = true;
    job.iq_sign = -1;
    job.carrier_hz = 1000000;
    job.posted_ms = 20000;
    spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg);

    SpecAmCarrier car = measure_am_carrier();
    EXPECT_EQ(car.at_ms, 20000);
    EXPECT_DOUBLE_EQ(car.offset_hz, -(-20 * BIN_HZ + 1e6));

    SpecPeakList l = measure_am_peaks();
    EXPECT_EQ(l.at_ms, 20000);
    EXPECT_DOUBLE_EQ(l.edge_lo_hz, -8.5e6);
    EXPECT_DOUBLE_EQ(l.edge_hi_hz, 6.5e6);
    // The tone at bin 110 sits on the skirt of the four times stronger one at 100 and is
    // no peak of its own; the one at 10.5 MHz is outside the examined band.
    ASSERT_EQ(l.count, 3);
    const int bins[3] = {-20, 100, 250};
    for (int i = 0; i < 3; i++) {
        EXPECT_DOUBLE_EQ(l.peaks[i].offset_hz, -(bins[i] * BIN_HZ + 1e6)) << i;
        EXPECT_GT(l.peaks[i].ratio, 100) << i;
    }
}

TEST_F(SpectrumTest, AmWithoutAStrongBinKeepsTheOldCarrier)
{
    SpecJob job;
    job.am = true;
    job.posted_ms = 1000;
    add_tones(capture, {{20, 1000}});
    spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg);
    ASSERT_EQ(measure_am_carrier().at_ms, 1000);
    // Flat noise: no bin stands 100 times above the median.
    std::vector<int16_t> noise(capture.size());
    uint32_t x = 1;
    for (auto& v : noise) {
        x = x * 1664525 + 1013904223;
        v = int16_t(int(x >> 22) - 512);
    }
    job.posted_ms = 2000;
    spectrum_if_job(job, noise.data(), SPEC_CAPTURE_SAMPLES, msg);
    EXPECT_EQ(measure_am_carrier().at_ms, 1000);
    EXPECT_DOUBLE_EQ(measure_am_carrier().offset_hz, 20 * BIN_HZ);
    // The peak list is renewed (and empty) because the band could be examined.
    EXPECT_EQ(measure_am_peaks().at_ms, 2000);
    EXPECT_EQ(measure_am_peaks().count, 0);
}

TEST_F(SpectrumTest, FmLeavesTheAmFiguresAlone)
{
    add_tones(capture, {{20, 1000}});
    SpecJob job;
    job.posted_ms = 1000;
    spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg);
    EXPECT_EQ(measure_am_carrier().at_ms, 0);
    EXPECT_EQ(measure_am_peaks().at_ms, 0);
}

// ---- JSON ----

TEST_F(SpectrumTest, JsonCarriesTheMessageFields)
{
    add_tones(capture, {{512, 1000}});
    SpecJob job;
    job.lo_hz = 1252000000;
    job.carrier_hz = 1500000;
    job.iq_sign = -1;
    job.gain_db = 42;
    ASSERT_EQ(spectrum_if_job(job, capture.data(), SPEC_CAPTURE_SAMPLES, msg), SPEC_MSG_BYTES);
    JsonPtr j = spectrum_message_json(msg, sizeof msg);
    ASSERT_TRUE(j);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j.get(), "kind")->valuestring, "if");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j.get(), "unit")->valuestring, "dBuV");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "f0Hz")->valuedouble, -27e6);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "dfHz")->valuedouble, 52734.375);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "loHz")->valuedouble, 1252e6);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "centerHz")->valuedouble, -1.5e6);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "db0")->valuedouble, -40);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "dbStep")->valuedouble, 0.5);
    // 1024 bytes are 1368 Base64 characters, the last group padded with "=".
    std::string values = cJSON_GetObjectItemCaseSensitive(j.get(), "values")->valuestring;
    EXPECT_EQ(values.size(), 1368u);
    EXPECT_EQ(values.substr(1364), "AA==");
}

TEST_F(SpectrumTest, JsonValuesAreStandardBase64OfTheValueBytes)
{
    uint8_t small[35] = {'O', 'R', 'B', 3, 1, 0, 3, 0};
    small[32] = 0x00;
    small[33] = 0x10;
    small[34] = 0xFF;
    JsonPtr j = spectrum_message_json(small, sizeof small);
    ASSERT_TRUE(j);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j.get(), "values")->valuestring, "ABD/");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j.get(), "kind")->valuestring, "bb");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j.get(), "unit")->valuestring, "dB");
}

TEST_F(SpectrumTest, JsonRefusesWhatIsNoSpectrumMessage)
{
    uint8_t m[40] = {'O', 'R', 'B', 3, 0, 0, 8, 0};
    EXPECT_TRUE(spectrum_message_json(m, sizeof m));
    EXPECT_FALSE(spectrum_message_json(m, 39));   // shorter than its values
    EXPECT_FALSE(spectrum_message_json(m, 31));   // shorter than the header
    m[3] = 11;
    EXPECT_FALSE(spectrum_message_json(m, sizeof m)); // a waveform
    m[3] = 3;
    m[0] = 'X';
    EXPECT_FALSE(spectrum_message_json(m, sizeof m));
    EXPECT_FALSE(spectrum_message_json(nullptr, 0));
    EXPECT_FALSE(spectrum_json()); // nothing stored yet
}

// ---- capture from the IIO buffer device ----

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_reset_for_test();
        iio_reset_for_test();
        spectrum_reset_for_test();
        dev = tree.path() + "/iio:device3";
        mkdir(dev.c_str(), 0755);
        mkdir((dev + "/buffer").c_str(), 0755);
        mkdir((dev + "/scan_elements").c_str(), 0755);
        write_file(dev + "/name", "cf-ad9361-lpc\n");
        for (const char* f : {"/buffer/enable", "/buffer/length", "/scan_elements/in_voltage0_en",
                              "/scan_elements/in_voltage1_en"})
            write_file(dev + f, "");
        mkdir(devroot.path().c_str(), 0755);
        iio_set_roots(tree.path(), tree.path() + "/debug");
        iio_capture_set_dev_root(devroot.path());
    }
    void TearDown() override
    {
        spectrum_reset_for_test();
        iio_reset_for_test();
    }
    void device_holds(const std::vector<uint16_t>& words)
    {
        write_file(devroot.file("iio:device3"),
                   std::string(reinterpret_cast<const char*>(words.data()), words.size() * 2));
    }
    TempDir tree, devroot;
    std::string dev;
};

TEST_F(CaptureTest, ConfiguresTheBufferAndSignExtendsTwelveBitWords)
{
    device_holds({0x07FF, 0x0800, 0x0FFF, 0x0001, 0x0000, 0xF801});
    int16_t s[6] = {};
    EXPECT_EQ(iio_capture(s, 3, 0), 3);
    const int16_t want[6] = {2047, -2048, -1, 1, 0, -2047};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(s[i], want[i]) << i;
    EXPECT_EQ(read_file(dev + "/buffer/length"), "3");
    EXPECT_EQ(read_file(dev + "/scan_elements/in_voltage0_en"), "1");
    EXPECT_EQ(read_file(dev + "/scan_elements/in_voltage1_en"), "1");
    EXPECT_EQ(read_file(dev + "/buffer/enable"), "0"); // off again after the read
}

TEST_F(CaptureTest, FpgaModesKeepTheWordsAsTheyCome)
{
    device_holds({0x0FFF, 0x8123});
    int16_t s[2] = {};
    EXPECT_EQ(iio_capture(s, 1, 1), 1);
    EXPECT_EQ(uint16_t(s[0]), 0x0FFF);
    EXPECT_EQ(uint16_t(s[1]), 0x8123);
}

TEST_F(CaptureTest, LengthIsWrittenOnlyWhenTheCountChanges)
{
    device_holds(std::vector<uint16_t>(12, 1)); // six samples
    int16_t s[16];
    ASSERT_EQ(iio_capture(s, 4, 0), 4);
    write_file(dev + "/buffer/length", "kept");
    EXPECT_EQ(iio_capture(s, 4, 0), 4);
    EXPECT_EQ(read_file(dev + "/buffer/length"), "kept");
    EXPECT_EQ(iio_capture(s, 8, 0), 6); // the device ends early: what arrived counts
    EXPECT_EQ(read_file(dev + "/buffer/length"), "8");
}

TEST_F(CaptureTest, PartialSampleAtTheEndIsNotCounted)
{
    device_holds({1, 2, 3}); // one and a half samples
    int16_t s[4];
    EXPECT_EQ(iio_capture(s, 2, 0), 1);
}

TEST_F(CaptureTest, FailsWithoutDeviceOrWritableSysfs)
{
    int16_t s[4];
    EXPECT_EQ(iio_capture(s, 2, 0), -1); // no character device
    device_holds({1, 2, 3, 4});
    ASSERT_EQ(unlink((dev + "/buffer/length").c_str()), 0);
    mkdir((dev + "/buffer/length").c_str(), 0755); // a directory cannot be written
    EXPECT_EQ(iio_capture(s, 2, 0), -1);
    EXPECT_EQ(iio_capture(nullptr, 2, 0), -1);
    EXPECT_EQ(iio_capture(s, 2, 3), -1);
}

TEST_F(CaptureTest, SimulatedBoardDeliversTheRequestedCount)
{
    TempDir fake;
    ASSERT_EQ(board_open(fake.path().c_str()), 0);
    std::vector<int16_t> s(2 * 1000);
    EXPECT_EQ(iio_capture(s.data(), 1000, 0), 1000);
    EXPECT_EQ(iio_capture(s.data(), 1000, 2), 1000);
    board_reset_for_test();
}

} // namespace
