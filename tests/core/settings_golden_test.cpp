// "instellingen.json" is the user's file: its keys, their order and their defaults stay
// exactly as the receiver has always written them, whichever module declares a key.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cfg.h"
#include "support/test_support.h"

namespace {

const std::string GOLDEN = std::string(RUZO_SOURCE_DIR) + "/tests/core/golden/";

TEST(SettingsFile, TheDefaultDocumentIsTheOneAlwaysWritten)
{
    reset_all_modules_for_test();
    char* text = cJSON_Print(cfg_defaults());
    ASSERT_NE(text, nullptr);
    std::string printed = std::string(text) + "\n";
    cJSON_free(text);
    EXPECT_EQ(printed, read_file(GOLDEN + "instellingen_standaard.json"));
}

TEST(SettingsFile, AnOldFileIsMigratedAndSavedAsBefore)
{
    TempDir dir;
    reset_all_modules_for_test();
    cfg_set_data_dir(dir.path());
    write_file(dir.file("instellingen.json"), read_file(GOLDEN + "instellingen_oud.json"));
    cfg_load();
    cfg_save_now();
    EXPECT_EQ(read_file(dir.file("instellingen.json")), read_file(GOLDEN + "instellingen_oud_gemigreerd.json"));
}

// "geheugens.json" keeps the memory fields in this order.
TEST(SettingsFile, AChannelMemoryKeepsItsFieldsInTheOrderOfTheFile)
{
    std::vector<std::string> keys;
    for (const SettingDesc* d : cfg_memory_settings())
        keys.push_back(d->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"f", "filter", "auto", "vang", "vang_bw", "agc", "gain", "afc", "lnb",
                                              "pol", "tone", "snd", "nc585", "f1", "f2", "inv", "deemph_off", "fijn",
                                              "mod", "vbw", "rf_in"}));
}

// A key added to an owner's table must not take another's place in the file, a REST name
// or a memory field.
TEST(SettingsTables, NoTwoSettingsShareAKeyAPlaceOrAName)
{
    std::set<std::string> keys;
    std::set<int> file_pos, rest_pos, memory_pos;
    std::set<std::pair<std::string, std::string>> rest_names;
    for (const SettingDesc* d : cfg_settings()) {
        EXPECT_TRUE(keys.insert(d->key).second) << d->key;
        EXPECT_TRUE(file_pos.insert(d->file_pos).second) << d->key;
        JsonPtr dflt(cJSON_Parse(d->dflt));
        EXPECT_TRUE(dflt) << d->key;
        if (d->rest_section) {
            EXPECT_TRUE(d->rest_name) << d->key;
            EXPECT_TRUE(rest_pos.insert(d->rest_pos).second) << d->key;
            EXPECT_TRUE(rest_names.insert({d->rest_section, d->rest_name}).second) << d->key;
        }
        if (d->memory_pos > 0) {
            EXPECT_TRUE(memory_pos.insert(d->memory_pos).second) << d->key;
        }
    }
    ASSERT_FALSE(file_pos.empty());
    EXPECT_EQ(*file_pos.rbegin(), int(file_pos.size()) - 1); // no gaps: every place is taken
}

} // namespace
