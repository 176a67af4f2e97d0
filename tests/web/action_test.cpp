/*
 * Feeds JSON commands to the action module and checks what they leave behind in the settings, the
 * memories and the log. Commands go in either straight through action(), with an optional client
 * number, or as raw text through page_message(), where the message type and the stored key come
 * into play too. The settings and memories live in the modules, not in the fixture, so steps
 * within a test build on each other and their order matters. The number notation and the key
 * comparison are tested without the simulated board.
 */
#include "web/action.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/cfg.h"
#include "core/mem.h"
#include "core/notice.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "picture/preview.h"
#include "rx/receiver.h"
#include "rx/sound.h"
#include "rx/tune.h"
#include "support/board_fixture.h"

namespace {

// The shell runner is replaced in SetUp, so a command meant for the shell ends up in the commands
// list and does not run.
class ActionTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        mem_load();
        action_set_shell_runner([this](const char* cmd) { commands.push_back(cmd); });
    }

    // No client number stands for a command from the REST API. The parsed command is freed on
    // return, and a failed parse ends only this helper, not the calling test.
    void act(const std::string& json, std::optional<int> client = std::nullopt)
    {
        JsonPtr a(cJSON_Parse(json.c_str()));
        ASSERT_TRUE(a) << json;
        action(client, a.get());
    }
    // The text is passed on unparsed, which lets a test send something that is not JSON at all.
    void page(int c, const std::string& json) { page_message(c, json.c_str(), json.size()); }

    // Memories count from 1 but the array from 0, so M01 is item 0. An empty memory prints as
    // "null".
    std::string memory(int nr) { return json_print(cJSON_GetArrayItem(mem_doc(), nr - 1)); }

    LogCapture log;
    std::vector<std::string> commands;
};

TEST(NumberNl, DutchNotation)
{
    struct Case {
        int decimals;
        double x;
        const char* text;
    };
    // Rounding comes before the sign and the grouping: -0.4 without decimals becomes "0" with no
    // minus, and 999.9996 with three decimals grows to "1.000,000" including its new thousands
    // point.
    for (auto c : {Case{3, 10000, "10.000,000"}, Case{0, 1234567, "1.234.567"}, Case{1, -1234.56, "-1.234,6"},
                   Case{0, -0.4, "0"}, Case{2, -0.004, "0,00"}, Case{3, 999.9996, "1.000,000"},
                   Case{0, 12, "12"}, Case{2, 0.5, "0,50"}})
        EXPECT_STREQ(number_nl(c.decimals, c.x), c.text) << c.x;
    // Written out in full, 1e300 would take 301 digits plus separators, so the length has to be
    // bounded whatever the value.
    EXPECT_LT(strlen(number_nl(3, 1e300)), 40u) << "absurd values stay inside the buffer";
    EXPECT_LT(strlen(number_nl(3, -1e300)), 40u);
    // Eight results can be used together.
    const char* a[8];
    // All eight calls come before the first comparison; comparing inside this loop would pass even
    // if each call overwrote the previous result.
    for (int i = 0; i < 8; i++)
        a[i] = number_nl(0, i);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(std::string(a[i]), std::to_string(i));
}

// From 1252 MHz a step of 150 is refused outright, not cut to 100, and the text "5" is no number.
// Only -2 moves the frequency, to 1250.
TEST_F(ActionTest, StepOnlyWithinHundredMegahertz)
{
    act(R"({"a":"step","v":150})");
    EXPECT_EQ(cfg_num("f"), 1252);
    act(R"({"a":"step","v":"5"})");
    EXPECT_EQ(cfg_num("f"), 1252);
    act(R"({"a":"step","v":-2})");
    EXPECT_EQ(cfg_num("f"), 1250);
}

TEST_F(ActionTest, RfFrequencyGoesThroughTheLnb)
{
    // Without an LNB the SDR would have to tune to the RF frequency itself, and 10000 MHz lies
    // above its range, so the setting stays at 1252.
    act(R"({"a":"rf","v":10000})");
    EXPECT_TRUE(log.contains("10.000,000 MHz needs the SDR at 10.000,000 MHz: outside 70 … 6000 MHz"));
    EXPECT_EQ(cfg_num("f"), 1252);

    JsonPtr lnbs(cJSON_Parse(R"([{"id":2,"naam":"Ku","lo":9750,"boven":false}])"));
    cfg_set_json("lnbs", cfg_validate("lnbs", lnbs.get()).get());
    // The LNB is chosen by its "id", not by its place in the list. With its oscillator at 9750
    // MHz, 10500 MHz arrives at 10500 - 9750 = 750 MHz.
    cfg_set_num("lnb", 2);
    act(R"({"a":"rf","v":10500})");
    EXPECT_EQ(cfg_num("f"), 750);
    // The setting is in MHz and the read-back in Hz; the margin of 6 MHz allows the oscillator to
    // sit beside the wanted frequency.
    EXPECT_NEAR(double(lo_read()), 750e6, 6e6) << "the receiver tuned";
}

TEST_F(ActionTest, MemorySaveValidatesNumberAndFiltersName)
{
    // Valid numbers run from 1 to 31. The huge values do not fit an int, and converting them would
    // be undefined in C++, so the range has to be checked on the double.
    for (const char* bad : {R"({"a":"mem_save","nr":0})", R"({"a":"mem_save","nr":32})",
                            R"({"a":"mem_save","nr":"3"})", R"({"a":"mem_save","nr":1e300})",
                            R"({"a":"mem_save","nr":-1e300})", R"({"a":"mem_save"})"})
        act(bad);
    for (int i = 1; i <= 31; i++)
        ASSERT_EQ(memory(i), "null") << i;
    // The fraction is cut off, so 2.9 saves to memory 2. Saving drops the quotes from the name and
    // leaves eleven characters of it.
    act(R"({"a":"mem_save","nr":2.9,"naam":"Twenty \"chars\" long name"})");
    JsonPtr m(cJSON_Parse(memory(2).c_str()));
    EXPECT_STREQ(cJSON_GetObjectItem(m.get(), "naam")->valuestring, "Twenty char");
    EXPECT_EQ(cJSON_GetObjectItem(m.get(), "f")->valuedouble, 1252);
    EXPECT_EQ(cJSON_GetObjectItem(m.get(), "frf")->valuedouble, 1252);
    EXPECT_EQ(cfg_num("mem_act"), 2);
    EXPECT_TRUE(log.contains("Saved to M02"));
    // A deadline above zero means that writing the memories is still pending.
    EXPECT_GT(mem_save_deadline(), 0);
    // Walks the members in stored order, because the test fixes the order as well as the count:
    // the name first, the RF frequency last.
    std::vector<std::string> keys;
    for (const cJSON* c = m->child; c; c = c->next)
        keys.push_back(c->string);
    EXPECT_EQ(keys.front(), "naam");
    EXPECT_EQ(keys.back(), "frf");
    EXPECT_EQ(keys.size(), 23u);
}

TEST_F(ActionTest, RenameKeepsQuotesEraseResetsActiveMemory)
{
    act(R"({"a":"mem_name","nr":4,"naam":"x"})");
    EXPECT_EQ(memory(4), "null") << "an empty memory cannot be renamed";
    act(R"({"a":"mem_save","nr":4,"naam":"old"})");
    act(R"({"a":"mem_name","nr":4,"naam":"a\"b\\c\u0007d"})");
    JsonPtr m(cJSON_Parse(memory(4).c_str()));
    EXPECT_STREQ(cJSON_GetObjectItem(m.get(), "naam")->valuestring, "a\"b\\cd");
    act(R"({"a":"mem_erase","nr":4})");
    EXPECT_EQ(memory(4), "null");
    // Saving made memory 4 the active one; erasing it must not leave the number pointing at an
    // empty memory.
    EXPECT_EQ(cfg_num("mem_act"), 0);
}

TEST_F(ActionTest, MemoryLoadRestoresTuningAndSettings)
{
    cfg_set_num("gain", 12);
    act(R"({"a":"mem_save","nr":1,"naam":"PI6NEP"})");
    cfg_set_num("gain", 40);
    cfg_set_num("f", 2330);
    cfg_apply("f");
    log.clear();
    act(R"({"a":"mem_load","nr":1})");
    EXPECT_EQ(cfg_num("gain"), 12);
    EXPECT_EQ(cfg_num("f"), 1252);
    EXPECT_EQ(cfg_num("mem_act"), 1);
    EXPECT_TRUE(log.contains("Memory M01 loaded: PI6NEP"));

    // A memory from an older version lacks "mod", "vbw" and "rf_in".
    cJSON_ReplaceItemInArray(mem_doc(), 5, cJSON_Parse(R"({"naam":"old","f":1280,"gain":"bad"})"));
    // Set to something other than the default, so that "fm" after the load shows that a missing
    // member gets its default and does not keep the current value.
    cfg_set_str("mod", "am");
    act(R"({"a":"mem_load","nr":6})");
    EXPECT_EQ(cfg_str("mod"), "fm");
    EXPECT_EQ(cfg_num("f"), 1280);
    EXPECT_EQ(cfg_num("gain"), 12) << "invalid members are skipped";
    act(R"({"a":"mem_load","nr":7})");
    EXPECT_EQ(cfg_num("f"), 1280) << "an empty memory does nothing";
}

TEST_F(ActionTest, DefaultsKeepNetworkLnbsAndKey)
{
    JsonPtr lnbs(cJSON_Parse(R"([{"id":2,"naam":"Ku","lo":9750,"boven":false}])"));
    cfg_set_json("lnbs", cfg_validate("lnbs", lnbs.get()).get());
    // The list of LNBs survives the defaults but the choice from it does not: "lnb" goes back to 0
    // while the entry with id 2 remains.
    cfg_set_num("lnb", 2);
    cfg_set_num("gain", 3);
    act(R"({"a":"defaults"})");
    EXPECT_EQ(cfg_num("gain"), 30);
    EXPECT_EQ(cfg_num("lnb"), 0);
    EXPECT_EQ(cJSON_GetArraySize(cfg_get_json("lnbs").get()), 1);
    EXPECT_TRUE(log.contains("Factory defaults restored (network and LNB list unchanged)"));
}

TEST_F(ActionTest, BackupRoundTripAndHostileBackup)
{
    cfg_set_num("gain", 21);
    act(R"({"a":"mem_save","nr":3,"naam":"keep"})");
    JsonPtr backup(cJSON_CreateObject());
    cJSON_AddStringToObject(backup.get(), "a", "restore");
    cJSON* data = cJSON_AddObjectToObject(backup.get(), "data");
    // The copy is released into the backup, which then owns it.
    cJSON_AddItemToObject(data, "cfg", cfg_copy().release());
    // The memories are duplicated because the backup frees what it holds, and because erasing
    // memory 3 below must not change the backup as well.
    cJSON_AddItemToObject(data, "mems", cJSON_Duplicate(mem_doc(), true));

    cfg_set_num("gain", 50);
    act(R"({"a":"mem_erase","nr":3})");
    action(std::nullopt, backup.get());
    EXPECT_EQ(cfg_num("gain"), 21);
    EXPECT_NE(memory(3).find("\"naam\":\"keep\""), std::string::npos);
    EXPECT_TRUE(log.contains("Backup restored"));

    cfg_set_str("api_key", "s3cret");
    std::string huge(5000, 'x');
    // Each member is bad in its own way: wrong types, an unlisted filter, an unknown name, a huge
    // rate, an overlong text and an empty key. Bad members do not stop the rest, so the memories
    // in the same backup are still handled.
    act(R"({"a":"restore","data":{"cfg":{"gain":"x","filter":"99","unknown":1,"rate":1e308,"api_key":"",
            "osd_u1_txt":")" + huge + R"(","net":{"dhcp":false},"lnbs":7},
          "mems":[{"naam":"a\"b","f":"bad","gain":10,"frf":5,"zzz":1},5,{"f":1252},null]}})");
    EXPECT_EQ(cfg_num("gain"), 21);
    EXPECT_EQ(cfg_str("filter"), "27");
    EXPECT_EQ(cfg_num("rate"), 200);
    EXPECT_EQ(cfg_str("api_key"), "s3cret") << "a restore never touches the key";
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cfg_get_json("net").get(), "dhcp")));
    // Only the name and the gain survive: "f" has the wrong type, "zzz" is unknown, and "frf" is
    // not taken from the backup either.
    EXPECT_EQ(memory(1), R"({"naam":"a\"b","gain":10})") << "names pass the renaming filter";
    EXPECT_EQ(memory(2), "null");
    // Memory 3 held "keep" until now; the object without a name in third place leaves it empty.
    // Memories beyond the end of the list, such as 31, are empty too.
    EXPECT_EQ(memory(3), "null");
    EXPECT_EQ(memory(31), "null");

    act(R"({"a":"restore","data":17})");
    EXPECT_EQ(cfg_num("gain"), 21);
}

TEST_F(ActionTest, BackupRoundTripKeepsRenamedMemoryNames)
{
    // The rename is needed to get quotes into the name, as a save would strip them. The restore
    // must therefore filter like a rename, or the name would come back damaged.
    act(R"({"a":"mem_save","nr":2,"naam":"x"})");
    act(R"({"a":"mem_name","nr":2,"naam":"Hot\"Bird\"\\x and more"})");
    JsonPtr backup(cJSON_CreateObject());
    cJSON_AddItemToObject(backup.get(), "mems", cJSON_Duplicate(mem_doc(), true));
    act(R"({"a":"mem_erase","nr":2})");
    action_restore(backup.get());
    JsonPtr m(cJSON_Parse(memory(2).c_str()));
    EXPECT_STREQ(cJSON_GetObjectItem(m.get(), "naam")->valuestring, "Hot\"Bird\"\\x");
}

TEST_F(ActionTest, NetApplyStoresTheValidatedNetworkAndLeavesApplyingToTheNetworkService)
{
    // Saving first brings the deadline to 0, so a later value above zero can only come from the
    // command under test.
    cfg_save_now();
    act(R"({"a":"net_apply","net":7})");
    EXPECT_EQ(cfg_save_deadline(), 0) << "no object, nothing stored";
    // The command asks for "managed" false, yet true is stored: applying a network from the page
    // makes it managed. The mask is not given and gets its default.
    act(R"({"a":"net_apply","net":{"managed":false,"dhcp":false,"ip":"10.1.2.3","gw":5,"host":"orb"}})");
    JsonPtr net = cfg_get_json("net");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(net.get(), "managed")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(net.get(), "dhcp")));
    EXPECT_STREQ(cJSON_GetObjectItem(net.get(), "ip")->valuestring, "10.1.2.3");
    EXPECT_STREQ(cJSON_GetObjectItem(net.get(), "host")->valuestring, "orb");
    EXPECT_STREQ(cJSON_GetObjectItem(net.get(), "gw")->valuestring, "") << "a member of the wrong type is dropped";
    EXPECT_STREQ(cJSON_GetObjectItem(net.get(), "mask")->valuestring, "255.255.255.0");
    EXPECT_GT(cfg_save_deadline(), 0);
    EXPECT_TRUE(log.contains("web: actie net_apply niet uitgevoerd")) << "the simulated board keeps its network";

    // Stored unmanaged, applied without the member: the page's address is managed from now on.
    cfg_set_json("net", JsonPtr(cJSON_Parse(R"({"managed":false})")).get());
    act(R"({"a":"net_apply","net":{"dhcp":false,"ip":"10.1.2.4"}})");
    net = cfg_get_json("net");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(net.get(), "managed")));
    EXPECT_STREQ(cJSON_GetObjectItem(net.get(), "ip")->valuestring, "10.1.2.4");
}

TEST_F(ActionTest, MacSetWithoutAnAddressTakesARandomOneLikeAnEmptyText)
{
    for (const char* command : {R"({"a":"mac_set"})", R"({"a":"mac_set","mac":null})", R"({"a":"mac_set","mac":" "})"}) {
        SCOPED_TRACE(command);
        log.clear();
        act(command);
        const std::vector<std::string> lines = log.lines();
        // The random address cannot be predicted, so the search looks for one line holding both
        // the text before it and the text after it.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("MAC address ") != std::string::npos && l.find(" (demo: not applied)") != std::string::npos;
        })) << (lines.empty() ? "nothing logged" : lines.front());
    }
}

// A command without what its verb needs changes nothing and says nothing, whichever part
// it lacks; a handler never runs on a value the command did not carry.
TEST_F(ActionTest, AVerbWithoutWhatItNeedsDoesNothing)
{
    // Gives memory 4 a content, so that a wrongly accepted save or rename of it would show up in
    // the comparison.
    act(R"({"a":"mem_save","nr":4,"naam":"keep"})");
    struct Case {
        const char* command;
        std::optional<int> client;
    };
    // Nearly all cases carry a client, so that a refusal comes from the missing or mistyped value
    // and not from the missing page. The first "d1" is the reverse: its value is right but it has
    // no client.
    const Case cases[] = {
        {R"({"a":"step"})", 1},
        {R"({"a":"zoek","v":true})", 1},
        {R"({"a":"rf","v":"10500"})", 1},
        {R"({"a":"d1","v":true})", std::nullopt}, // the per-page verbs have no page for the REST API
        {R"({"a":"d1","v":1})", 1},
        {R"({"a":"audio","v":"on"})", 1},
        {R"({"a":"mem_save","nr":"4"})", 1},
        {R"({"a":"mem_name","nr":4})", 1},
        {R"({"a":"mem_name","naam":"new"})", 1},
        {R"({"a":"mem_erase","nr":32})", 1},
        {R"({"a":"mem_load"})", 1},
        {R"({"a":"mac_set","mac":123456})", 1},
        {R"({"a":"fw_install"})", 1},
        {R"({"a":"ctrl_fw_install","versie":2})", 1},
    };
    // Both documents are compared as whole texts, which also catches a change in a setting that
    // has nothing to do with the verb. They are taken after the save above, which alters them.
    const std::string settings = json_print(cfg_copy().get());
    const std::string memories = json_print(mem_doc());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        log.clear();
        act(c.command, c.client);
        EXPECT_EQ(json_print(cfg_copy().get()), settings);
        EXPECT_EQ(json_print(mem_doc()), memories);
        EXPECT_FALSE(preview_d1_client());
        // The first line is read only when the check fails, and then there is at least one.
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
}

TEST_F(ActionTest, RebootOnTheSimulatedBoardOnlyNotices)
{
    act(R"({"a":"reboot"})");
    EXPECT_TRUE(log.contains("The board is restarting…"));
    // On a real reboot path a shell command would land in this list, so an empty list shows that
    // nothing was started.
    EXPECT_TRUE(commands.empty());
}

TEST_F(ActionTest, SetValidatesAndApplies)
{
    // A number out of range is clamped, here from 90 to 71, whereas a value of the wrong type is
    // refused and leaves the setting alone.
    page(1, R"({"t":"set","k":"gain","v":90})");
    EXPECT_EQ(cfg_num("gain"), 71);
    page(1, R"({"t":"set","k":"gain","v":"x"})");
    EXPECT_EQ(cfg_num("gain"), 71);
    page(1, R"({"t":"set","v":3})");
    page(1, "not json");
    page(1, R"({"t":"nope","k":"gain","v":3})");
    EXPECT_EQ(cfg_num("gain"), 71);
}

TEST_F(ActionTest, StoredKeyGuardsProtectedOperationsPerSocket)
{
    page(2, R"({"t":"set","k":"api_key","v":"k3y"})");
    EXPECT_EQ(cfg_str("api_key"), "k3y") << "no key stored yet: anyone may set one";
    // Storing the key did not unlock socket 2 itself. The gain of 5 serves as a marker: it turns
    // to 30 only if the defaults are really carried out.
    cfg_set_num("gain", 5);
    page(2, R"({"t":"act","a":"defaults"})");
    EXPECT_EQ(cfg_num("gain"), 5);
    page(2, R"({"t":"set","k":"fw_url","v":"https://evil.example/"})");
    EXPECT_NE(cfg_str("fw_url"), "https://evil.example/");
    page(2, R"({"t":"set","k":"net","v":{"dhcp":false,"ip":"10.9.9.9"}})");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cfg_get_json("net").get(), "dhcp"))) << "network needs the key";
    // A correct beginning of the key is not enough, so the socket stays locked.
    page(2, R"({"t":"auth","key":"k3"})");
    page(2, R"({"t":"act","a":"defaults"})");
    EXPECT_EQ(cfg_num("gain"), 5);
    page(2, R"({"t":"auth","key":"k3y"})");
    // The unlocking belongs to the client number: socket 2 gave the key, and socket 3 gains
    // nothing from it.
    page(3, R"({"t":"act","a":"defaults"})");
    EXPECT_EQ(cfg_num("gain"), 5) << "another socket is still locked";
    page(2, R"({"t":"act","a":"defaults"})");
    EXPECT_EQ(cfg_num("gain"), 30);
    EXPECT_EQ(cfg_str("api_key"), "k3y");
    page(2, R"({"t":"set","k":"gain","v":7})");
    EXPECT_EQ(cfg_num("gain"), 7) << "ordinary settings never need the key";
    page(2, R"({"t":"set","k":"net","v":{"dhcp":false,"ip":"10.9.9.9"}})");
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(cfg_get_json("net").get(), "dhcp"))) << "unlocked socket";
}

// Removing the board's firmware files is as much a firmware change as installing.
TEST(ApiKey, EveryFirmwareChangeNeedsTheKey)
{
    for (const char* verb : {"fw_install", "fw_rollback", "fw_remove", "ctrl_fw_install"})
        EXPECT_TRUE(action_needs_key(verb)) << verb;
    EXPECT_FALSE(action_needs_key("fw_check"));
}

TEST(ApiKey, ComparesWholeKeys)
{
    TempDir dir;
    // There is no board fixture here, so the test points the settings at a directory of its own
    // before resetting them.
    cfg_set_data_dir(dir.path());
    cfg_reset_for_test();
    // An empty text would equal an empty stored key, so the case without a key has to be refused
    // separately.
    EXPECT_FALSE(api_key_matches("")) << "no key stored matches nothing";
    cfg_set_str("api_key", "abc");
    EXPECT_TRUE(api_key_matches("abc"));
    // Covers a shorter key, a longer one, a different last character and a different case.
    for (const char* wrong : {"", "ab", "abcd", "abd", "ABC"})
        EXPECT_FALSE(api_key_matches(wrong)) << wrong;
    // Clears the key again, because the settings outlive this test and later ones in the same
    // process would find it stored.
    cfg_reset_for_test();
}

} // namespace
