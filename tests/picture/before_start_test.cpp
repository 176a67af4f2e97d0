// The picture pipeline before anything started it and without a register bank: every
// operation that would act refuses and every getter answers "nothing".
#include <gtest/gtest.h>

#include "picture/capture.h"
#include "picture/convert.h"
#include "picture/d1_workers.h"
#include "picture/noise.h"
#include "picture/preview.h"
#include "picture/scope.h"
#include "picture/tnr_level.h"
#include "picture/wss.h"
#include "support/test_support.h"

namespace {

// Every module as after its reset, the settings at their defaults, no board opened.
class PictureBeforeStart : public ::testing::Test {
protected:
    void SetUp() override { reset_all_modules_for_test(); }
    void TearDown() override { reset_all_modules_for_test(); }
};

TEST_F(PictureBeforeStart, OperationsRefuse)
{
    EncPicture p;
    uint8_t plane[4] = {};
    const int results[] = {
        capture_start(),       d1_workers_start(),
        frame_copy(p, plane, 1472), jpeg_encode_422(p, 85), jpeg_encode_420(p, 65),
        scope_calibrate(700),
    };
    for (int r : results)
        EXPECT_EQ(r, -1);
    EXPECT_EQ(p.jpeg_len, 0u);
}

TEST_F(PictureBeforeStart, GettersAnswerNothing)
{
    EXPECT_FALSE(capture_running());
    EXPECT_FALSE(d1_workers_running());
    size_t len = 99;
    EXPECT_EQ(snapshot_take(&len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(spectrum_streaming());
    EXPECT_EQ(capture_figures().fps, 0);
    EXPECT_EQ(preview_stats().fps, 0);
    EXPECT_EQ(tnr_level(), 0);

    // The DAC's noise reduction follows its setting, not a start: on by the default "auto"
    // while no measurement has judged the signal clean.
    EXPECT_TRUE(tnr_active());
    EXPECT_FALSE(dac_tnr_present());
    EXPECT_EQ(dac_nr_osd_text(), "");
    EXPECT_EQ(dac_nr_figures().p2, -999);
    EXPECT_EQ(dac_nr_figures().p98, -999);

    int line = 7;
    EXPECT_EQ(scope_selection(0, &line), 0);
    EXPECT_EQ(line, 0);
    EXPECT_TRUE(waveform_job(nullptr, 0).empty());

    uint8_t y[720] = {};
    EXPECT_FALSE(wss_check_line(y, 720));
    EXPECT_FALSE(wss_status().ok);
    EXPECT_EQ(wss_status().code, -1);
    WssFields w = wss_fields();
    EXPECT_EQ(w.g1, "-");
    EXPECT_EQ(w.fmt, "16:9");
}

} // namespace
