// Preview pictures and snapshots of the daemon on the simulated board, tuned to the
// 1252 MHz station, as a web page, curl and ffprobe see them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

// (Y, Cb, Cr) of the simulated bars, 90 pixels each in a 720-pixel line.
constexpr int BARS[8][3] = {{253, 128, 128}, {167, 32, 143}, {132, 160, 32}, {110, 65, 48},
                            {78, 191, 208},  {56, 96, 223},  {21, 223, 113}, {0, 128, 128}};

// The body goes to out_path and only the -w text reaches standard output, so a served picture
// returns exactly "200 image/jpeg". The exit status is not looked at: a failed transfer shows up
// as another text in the return value.
std::string curl_preview(int port, const std::string& out_path, std::string* body = nullptr)
{
    std::string out, err;
    run_process({"curl", "-s", "-o", out_path, "-w", "%{http_code} %{content_type}", "--max-time", "10",
                 "http://127.0.0.1:" + std::to_string(port) + "/api/v1/preview.jpg"},
                &out, &err);
    if (body)
        *body = read_file(out_path);
    return out;
}

TEST(PreviewDaemon, PageGetsRawBarsWithTheScrollingLine)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    EXPECT_EQ(run_peer_script("tests/picture/preview_page.py", {std::to_string(d.port), "raw"}, &out), 0) << out;
    EXPECT_EQ(d.stop(), 0);
}

TEST(PreviewDaemon, PageGetsJpegPicturesAtTheStreamSize)
{
    struct Case {
        const char* res;
        int w, h;
    };
    // The script gets the setting's name together with the width and height to expect. One daemon
    // serves all three cases, so each size after the first is a change on a running stream.
    const Case cases[] = {{"d1", 720, 576}, {"cif", 352, 288}, {"qcif", 176, 144}};
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run_peer_script("tests/picture/preview_page.py",
                                  {std::to_string(d.port), "jpeg", c.res, std::to_string(c.w), std::to_string(c.h)},
                                  &out),
                  0)
            << c.res << ": " << out;
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(PreviewDaemon, SnapshotIsAFullSizeJpegOfTheBars)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    const std::string jpg = d.root.file("snap.jpg");
    std::string body;
    ASSERT_EQ(curl_preview(d.port, jpg, &body), "200 image/jpeg");

    std::string out, err;
    ASSERT_EQ(run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt,width,height", "-of",
                           "csv=p=0", jpg},
                          &out, &err),
              0)
        << err;
    // ffprobe prints the fields in its own order, not in the order asked for, so pix_fmt comes
    // last.
    EXPECT_EQ(out, "mjpeg,720,576,yuvj422p\n");

    const std::string yuv = d.root.file("snap.yuv");
    // The output format is the one ffprobe reported, so no range or chroma conversion shifts the
    // values compared below.
    ASSERT_EQ(run_process({"ffmpeg", "-v", "error", "-y", "-i", jpg, "-f", "rawvideo", "-pix_fmt", "yuvj422p", yuv}, &out,
                          &err),
              0)
        << err;
    std::string planes = read_file(yuv);
    // 4:2:2 takes two bytes per pixel: 414720 of Y, then 207360 each of Cb and Cr.
    ASSERT_EQ(planes.size(), size_t(720 * 576 * 2));
    // char may be signed, and a Y of 253 would then read as -3 without the step through uint8_t.
    auto at = [&](size_t i) { return int(uint8_t(planes[i])); };
    // Which rows the white line covers in bar 1 (Y 167); a bar row is well away from it.
    int row = -1;
    // Column 135 is the middle of bar 1. A row counts only when it and the 12 rows on both sides
    // are clean; starting at 40 keeps k positive, and the modulo wraps the last rows to the top,
    // so r = 575 also looks at rows 0 to 11.
    for (int r = 40; r < 576 && row < 0; r++) {
        bool clear = true;
        for (int k = r - 12; k <= r + 12; k++)
            clear = clear && std::abs(at(size_t(k % 576) * 720 + 135) - 167) < 12;
        if (clear)
            row = r;
    }
    ASSERT_GE(row, 0);
    // Chroma has half the width but the full height, so each of its rows is 360 bytes.
    const size_t cb0 = 720 * 576, cr0 = cb0 + 360 * 576;
    for (int b = 0; b < 8; b++) {
        // The middle of a bar is farthest from the colour edges, where JPEG errors are largest.
        // Bar 3 is read at x = 315, its chroma at 157.
        size_t x = size_t(b) * 90 + 45;
        EXPECT_NEAR(at(size_t(row) * 720 + x), BARS[b][0], 6) << "bar " << b;
        EXPECT_NEAR(at(cb0 + size_t(row) * 360 + x / 2), BARS[b][1], 6) << "bar " << b;
        EXPECT_NEAR(at(cr0 + size_t(row) * 360 + x / 2), BARS[b][2], 6) << "bar " << b;
    }
    EXPECT_EQ(d.stop(), 0);
}

TEST(PreviewDaemon, SecondSnapshotWhileOneRunsIsRefused)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    // Requests side by side: one is served, the others find it running.
    const std::string url = "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1/preview.jpg";
    bool served = false, refused = false;
    // Whether requests overlap is a matter of timing, so up to five rounds are tried. The flags
    // add up: the two outcomes may come from different rounds.
    for (int round = 0; round < 5 && !(served && refused); round++) {
        std::vector<std::string> argv{"curl", "-s", "-Z", "--parallel-immediate", "--max-time", "10"};
        for (int i = 0; i < 4; i++) {
            // curl pairs URLs and -o options in order, so each request needs its own pair.
            argv.push_back(url);
            argv.push_back("-o");
            argv.push_back(d.root.file("p" + std::to_string(i)));
        }
        std::string out, err;
        run_process(argv, &out, &err);
        for (int i = 0; i < 4; i++) {
            std::string body = read_file(d.root.file("p" + std::to_string(i)));
            // FF D8 opens every JPEG; rfind from position 0 matches at the start only.
            served = served || body.rfind("\xff\xd8", 0) == 0;
            refused = refused || body.find("Another snapshot is running") != std::string::npos;
        }
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(refused);
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
