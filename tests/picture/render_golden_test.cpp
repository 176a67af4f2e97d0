// Golden pictures of the renderer: a recorded IF spectrum (normal and for the controller),
// a simulated colour-bar waveform and a synthetic PAL colour-bar vectorscope, pinned by
// the hash of their planes. tools/regen-render-golden rewrites the PNGs and the hashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/clock.h"
#include "render_pictures.h"
#include "support/test_support.h"

namespace {

using namespace render_pictures;

const std::string GOLDEN = std::string(RUZO_SOURCE_DIR) + "/tests/picture/golden/";

// Reads pairs of name and hash separated by white space. A file that cannot be opened gives an
// empty map, so the test then reports a missing hash for the first picture.
std::map<std::string, std::string> pinned()
{
    std::map<std::string, std::string> out;
    std::ifstream f(GOLDEN + "render_golden.txt");
    std::string name, hash;
    while (f >> name >> hash)
        out[name] = hash;
    return out;
}

struct Golden {
    const char* name;
    int mode;
    bool ctrl;
    std::vector<uint8_t> msg;
    RendererInputs in;
};

std::vector<Golden> goldens()
{
    std::string rec = read_file(GOLDEN + "if_band.bin");
    std::vector<uint8_t> spectrum(rec.begin(), rec.end());
    RendererInputs spec_in;
    spec_in.filter_mhz = 18;

    // Nine colour-bar lines from line 20 in one capture of 16384 samples.
    unsigned seed = 7;
    // A line has 1728 samples, so nine lines end at 15552 and the loop adds a tenth. The codes are
    // then cut to 16384 and the tenth record is dropped: the last 832 samples belong to no record.
    // The records run from (0, 20) to (13824, 28).
    std::vector<uint16_t> codes;
    std::vector<std::pair<int, int>> records;
    for (int line = 20; codes.size() < 16384; line++) {
        records.emplace_back(int(codes.size()), line);
        std::vector<uint16_t> l = colour_bar_line(seed);
        codes.insert(codes.end(), l.begin(), l.end());
    }
    codes.resize(16384);
    records.resize(9);
    RendererInputs wave_in;
    wave_in.ms = true;

    unsigned vseed = 11;
    // The seed goes by reference and a braced list is evaluated left to right, so the second block
    // always continues the first one's noise. As plain function arguments the order, and with it
    // the hash, could vary.
    std::vector<std::vector<std::pair<int, int>>> blocks = {colour_bar_points(1, vseed), colour_bar_points(-1, vseed)};
    RendererInputs vec_in;
    vec_in.ms = true;
    // The number vector_msg gives to its first block.
    vec_in.scope_line = 135;

    return {{"if_band", 1, false, spectrum, spec_in},
            {"if_band_controller", 1, true, spectrum, spec_in},
            {"waveform_bars", 2, false, waveform_msg(records, codes), wave_in},
            {"vectorscope_bars", 3, false, vector_msg(blocks), vec_in}};
}

std::string hex(uint64_t h)
{
    // Sixteen digits and the terminator fit. The leading zeros matter, as the hashes are compared
    // as text.
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

TEST(RenderGolden, PicturesMatchTheirPinnedHashes)
{
    // With the variable set, the planes are written as Y, Cb, Cr to one .yuv file per picture and
    // no hash is compared.
    const char* out_dir = getenv("RUZO_RENDER_GOLDEN_OUT"); // set by tools/regen-render-golden
    const auto pins = pinned();
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        ASSERT_FALSE(g.msg.empty());
        // The renderer keeps its state between calls; without the reset a picture would depend on
        // those before it in the list.
        renderer_reset_for_test();
        int64_t now = 5000000;
        clock_set_for_test(now);
        renderer_set_inputs(g.in);
        Planes p;
        // Eight pictures of the same message: the averages and the phosphor settle.
        for (int i = 0; i < 8; i++) {
            renderer_feed(g.msg.data(), g.msg.size());
            // The time moves 40 ms, one picture at 25 a second, between feeding and rendering. A
            // fixed clock keeps any fading the same on every run; only the eighth picture is
            // hashed.
            clock_set_for_test(now += 40);
            p = render(g.mode, g.ctrl);
        }
        const std::string h = hex(planes_hash(p));
        if (out_dir) {
            std::ofstream f(std::string(out_dir) + "/" + g.name + ".yuv", std::ios::binary);
            for (const std::vector<uint8_t>* v : {&p.y, &p.cb, &p.cr})
                f.write(reinterpret_cast<const char*>(v->data()), std::streamsize(v->size()));
            continue;
        }
        auto it = pins.find(g.name);
        ASSERT_NE(it, pins.end()) << "no pinned hash; run tools/regen-render-golden";
        EXPECT_EQ(h, it->second) << "the picture changed: run tools/regen-render-golden and look at "
                                 << GOLDEN << g.name << ".png";
    }
    clock_clear_for_test();
    renderer_reset_for_test();
}

} // namespace
