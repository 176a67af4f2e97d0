// Registers 68 and 76 have one writer: changes mark them stale and a flush writes each
// stale register once, in the order the changes came.
#include "rx/video.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/regmap.h"
#include "rx_fixture.h"

namespace {

class VideoTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        receiver_apply_all();
        video_flush();
    }
};

// The register numbers of the trace's register writes, in order.
std::vector<int> written_registers(const std::string& trace)
{
    std::vector<int> regs;
    size_t at = 0;
    while ((at = trace.find("reg ", at)) != std::string::npos) {
        regs.push_back(std::stoi(trace.substr(at + 4)));
        at += 4;
    }
    return regs;
}

TEST_F(VideoTest, AFlushWritesEachStaleRegisterOnceInTheOrderMarked)
{
    const int R68 = int(reg::VIDEO), R76 = int(reg::DISPLAY);
    struct Case {
        const char* marks; // '8' register 68, '6' register 76
        std::vector<int> written;
    };
    const Case cases[] = {
        {"", {}},
        {"8", {R68}},
        {"6", {R76}},
        {"68", {R76, R68}},
        {"86", {R68, R76}},
        {"8686", {R68, R76}},
        {"668", {R76, R68}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marks);
        board_trace_start_for_test();
        for (const char* m = c.marks; *m; m++)
            *m == '8' ? video_config_stale() : display_flags_stale();
        EXPECT_EQ(board_trace_take_for_test(), "") << "a mark alone writes nothing";
        board_trace_start_for_test();
        video_flush();
        video_flush(); // nothing is stale any more
        EXPECT_EQ(written_registers(board_trace_take_for_test()), c.written);
    }
}

TEST_F(VideoTest, WithoutTheBankAMarkBringsTheDeclickFlagUpToDateAtOnce)
{
    store("dac_tnr", "\"uit\""); // the noise reduction would want de-click on by itself
    store("dc_test", "true");
    bank_set_present(false);
    video_config_stale();
    EXPECT_TRUE(declick_flag());
    store("dc_test", "false");
    video_config_stale();
    EXPECT_FALSE(declick_flag());
}

} // namespace
