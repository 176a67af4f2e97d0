// The shape of the tree: the layer order of the includes and the module table.
#include "app/modules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "support/test_support.h"

namespace {

const std::string SRC = std::string(RUZO_SOURCE_DIR) + "/src";

// Returns the script's exit status, 0 when the tree passes. Its stdout goes to the caller for the
// failure message; its stderr is collected but not handed on.
int check_layers(const std::string& root, std::string* out)
{
    std::string err;
    return run_process({PEER_PYTHON, std::string(RUZO_SOURCE_DIR) + "/tools/check-layers", root}, out, &err);
}

TEST(Layers, TheTreeIncludesOnlyDownwards)
{
    std::string out;
    EXPECT_EQ(check_layers(SRC, &out), 0) << out;
}

// Each case is a tree of one file. The header it includes does not exist there, so the script has
// to decide from the two paths alone. The last case fails although it asks for no more than a core
// header, because its own directory has no place in the order.
TEST(Layers, AnUpwardOrSidewaysIncludeFailsTheCheck)
{
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    };
    const Case cases[] = {
        {"rx/a.cpp", "hw/board.h", true},
        {"web/a.cpp", "rx/tune.h", true},
        {"app/a.cpp", "web/ws.h", true},
        {"rx/a.cpp", "web/ws.h", false},
        {"core/a.h", "rx/receiver.h", false},
        {"stream/a.cpp", "system/network.h", false},
        {"picture/a.cpp", "stream/rtp.h", false},
        {"elsewhere/a.cpp", "core/cfg.h", false},
    };
    for (const Case& c : cases) {
        TempDir root;
        std::filesystem::create_directories(std::filesystem::path(root.file(c.file)).parent_path());
        // The standard include stands in the allowed cases too, which shows that it does not count
        // as a fault.
        write_file(root.file(c.file), std::string("#include <vector>\n#include \"") + c.include + "\"\n");
        std::string out;
        EXPECT_EQ(check_layers(root.path(), &out) == 0, c.allowed) << c.file << " -> " << c.include << "\n" << out;
        if (!c.allowed) {
            // Any status but 0 counts as a refusal, also that of a script that could not run.
            // Finding the file's name in the output shows that the include was really judged.
            EXPECT_NE(out.find(c.file), std::string::npos) << out;
        }
    }
}

// Inside rx the modules have an order of their own, and an include must go to a strictly lower
// rank. Headers are held to it like sources: "rx/tune.h" may not include "rx/receiver.h". A module
// without a rank fails on either side of the include, as the two lnb_extra cases show.
TEST(Layers, AnRxIncludeOfTheSameOrAHigherRankFailsTheCheck)
{
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    };
    const Case cases[] = {
        {"rx/search.cpp", "rx/tune.h", true},
        {"rx/tune.cpp", "rx/tuner.h", true},
        {"rx/tune.cpp", "rx/rx_keys.h", true},
        {"rx/tune.cpp", "rx/rx_settings.h", false}, // the table stands above every reaction it names
        {"rx/receiver.h", "rx/video.h", true},
        {"rx/rx_settings.cpp", "rx/receiver.h", true}, // the table names the reactions
        {"rx/tune.cpp", "rx/search.h", false},         // the knot: a lower module asking a higher
        {"rx/tune.h", "rx/receiver.h", false},
        {"rx/search.cpp", "rx/supervisor.h", false},
        {"rx/am_assist.cpp", "rx/filter.h", false}, // the same rank
        {"rx/lnb.cpp", "rx/lnb_extra.h", false},   // a module outside the order
        {"rx/lnb_extra.cpp", "rx/lnb.h", false},
    };
    for (const Case& c : cases) {
        TempDir root;
        std::filesystem::create_directories(std::filesystem::path(root.file(c.file)).parent_path());
        write_file(root.file(c.file), std::string("#include \"") + c.include + "\"\n");
        std::string out;
        EXPECT_EQ(check_layers(root.path(), &out) == 0, c.allowed) << c.file << " -> " << c.include << "\n" << out;
        if (!c.allowed) {
            EXPECT_NE(out.find(c.file), std::string::npos) << out;
        }
    }
}

// Works like check_layers, with the script that compares the key constants, the settings table and
// the places that use them.
int check_settings_keys(const std::string& root, std::string* out)
{
    std::string err;
    return run_process({PEER_PYTHON, std::string(RUZO_SOURCE_DIR) + "/tools/check-settings-keys", root}, out, &err);
}

TEST(SettingKeys, TheTreeNamesEverySettingByItsConstant)
{
    std::string out;
    EXPECT_EQ(check_settings_keys(SRC, &out), 0) << out;
}

TEST(SettingKeys, ABareKeyTextOrAConstantWithoutARowFailsTheCheck)
{
    // Together these two make the smallest tree that passes: one constant and one row that names
    // it. The failing cases each spoil one part, so a refusal has one cause.
    const std::string header = "#pragma once\ninline constexpr char KEY_F[] = \"f\";\n";
    const std::string table = "constexpr SettingDesc T[] = {{.key = KEY_F, .file_pos = 0}};\n";
    struct Case {
        const char* what;
        std::string keys_h, settings_cpp, user;
        const char* named; // the file the fault names; nullptr: the tree passes
    };
    // The bare write fails for its quoted "ms" although this tree has no constant for that key. In
    // the last case the name and the row agree, but KEY_F must hold "f" and not "fijn".
    const Case cases[] = {
        {"constants only", header, table, "double f = cfg_num(KEY_F);\n", nullptr},
        {"a bare read", header, table, "double f = cfg_num(\"f\");\n", "rx/user.cpp"},
        {"a bare write", header, table, "cfg_set_bool( \"ms\", true);\n", "rx/user.cpp"},
        {"a constant no row declares", header + "inline constexpr char KEY_G[] = \"g\";\n", table, "", "KEY_G"},
        {"a row without a constant", header, "{.key = \"f\", .file_pos = 0},\n", "", "rx_settings.cpp"},
        {"a constant holding another key", "inline constexpr char KEY_F[] = \"fijn\";\n", table, "", "KEY_F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        std::filesystem::create_directories(root.file("rx"));
        write_file(root.file("rx/rx_keys.h"), c.keys_h);
        write_file(root.file("rx/rx_settings.cpp"), c.settings_cpp);
        write_file(root.file("rx/user.cpp"), c.user);
        std::string out;
        EXPECT_EQ(check_settings_keys(root.path(), &out) == 0, c.named == nullptr) << out;
        // The text looked for is a file in some cases and the constant itself in others, such as
        // KEY_G.
        if (c.named) {
            EXPECT_NE(out.find(c.named), std::string::npos) << out;
        }
    }
}

// A module whose header declares a reset for tests but is missing from the table would
// keep its state from one test into the next.
TEST(ModuleTable, ListsEveryModuleThatCanBeReset)
{
    std::set<std::string> listed;
    for (const AppModule& m : app_modules())
        listed.insert(m.name);
    // Matches plain text such as "void tune_reset_for_test(", with any spacing before the bracket.
    // The header is not parsed, so a mention in a comment counts as well.
    const std::regex reset(R"(\bvoid\s+\w+_reset_for_test\s*\()");
    for (const auto& e : std::filesystem::recursive_directory_iterator(SRC)) {
        if (e.path().extension() != ".h")
            continue;
        std::string text = read_file(e.path().string());
        // A header called modules.h is passed over even if it matches, so it needs no row of its
        // own.
        if (!std::regex_search(text, reset) || e.path().filename() == "modules.h")
            continue;
        // Turns a path into the form the table uses: src/rx/tune.h becomes "rx/tune". The check
        // goes one way: a row whose header declares no reset is not reported.
        std::string name = std::filesystem::relative(e.path(), SRC).replace_extension("").string();
        EXPECT_TRUE(listed.count(name)) << name << " declares a reset but is not in the module table";
    }
}

} // namespace
