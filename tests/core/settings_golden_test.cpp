// "instellingen.json" is the user's file: its keys, their order and their defaults stay
// exactly as the receiver has always written them, whichever module declares a key.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
