/*
 * Pins down how settings are checked, loaded, migrated, saved and reset to defaults, through the
 * public cfg_ functions and the files they leave behind. A single value goes through cfg_validate;
 * a whole file goes through cfg_load, which migrates the parsed file, merges what passes the
 * checks into the defaults and then corrects the document. Setters change that document and set a
 * save deadline, which a main loop has to compare with the clock before it calls cfg_save_now. The
 * document, the deadline and the registered tables are shared by the whole process, so the fixture
 * resets the settings around each test and points them at a temporary directory.
 */
#include "core/cfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "core/clock.h"
#include "support/test_support.h"

namespace {

JsonPtr parse(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str())); }

// Gives the cleaned value as JSON text, or "rejected" for a null result. Text that cJSON cannot
// parse arrives as a null pointer and is refused too, so a typing error in a case's JSON looks the
// same as a rule that refuses.
std::string validated(const char* key, const std::string& json)
{
    JsonPtr in = parse(json);
    JsonPtr out = cfg_validate(key, in.get());
    return out ? json_print(out.get()) : "rejected";
}

// The reset runs both before and after a test, so neither the document nor a pending save deadline
// passes from one test to the next.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_set_data_dir(dir.path());
        cfg_reset_for_test();
    }
    void TearDown() override { cfg_reset_for_test(); }

    // Replaces the settings file and loads it over whatever state the test has built up. The
    // settings are not reset here, so a test that needs a fresh start calls cfg_reset_for_test
    // first.
    void load_file(const std::string& text)
    {
        write_file(dir.file("instellingen.json"), text);
        cfg_load();
    }

    // Lives as long as the fixture object, so the directory still exists while TearDown runs.
    TempDir dir;
};

// Holds bare pointers, so text built at run time must outlive the tests. That is why the long
// inputs below are constants at namespace scope and not temporaries.
struct ValidationCase {
    const char* key;
    const char* input;
    const char* expected;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of ValidationCase.
// The input is cut to 20 characters because some cases carry more than 200.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.key << "=" << std::string(c.input).substr(0, 20); }

class SettingsValidation : public SettingsTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(SettingsValidation, CleansOrRejects)
{
    const auto& c = GetParam();
    EXPECT_EQ(validated(c.key, c.input), c.expected) << c.key << " " << c.input;
}

// One template that is too long but can be cut (300 characters), and one that is refused outright
// (1001).
const std::string osd300(300, 'a');
const std::string osd1001(1001, 'a');
// The outer quotes are JSON syntax and do not count towards the length: this is a text of 201
// characters, one more than the longest one accepted below.
const std::string long201 = "\"" + std::string(201, 'k') + "\"";
// Has an allowed length but no scheme, so as fw_url it is refused for its form and not for its
// size.
const std::string long200 = "\"" + std::string(200, 'k') + "\"";
// The scheme takes 8 characters and the filler 192, which makes exactly 200, and this URL is
// accepted.
const std::string url200 = "\"https://" + std::string(192, 'k') + "\"";

INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsValidation,
    ::testing::Values(
        ValidationCase{"fijn", "5000", "3000"}, ValidationCase{"fijn", "-5000", "-3000"},
        ValidationCase{"f", "\"1252\"", "rejected"}, ValidationCase{"f", "69", "70"},
        ValidationCase{"f", "true", "rejected"}, ValidationCase{"dac_ph", "-1e300", "-1e+300"},
        ValidationCase{"rate", "1000", "200"}, ValidationCase{"ms_gain", "0", "0.02"},
        ValidationCase{"filter", "\"f03\"", "\"4\""}, ValidationCase{"filter", "\"2\"", "\"4\""},
        ValidationCase{"filter", "\"28\"", "rejected"}, ValidationCase{"filter", "\"33\"", "\"33\""},
        ValidationCase{"filter", "27", "rejected"}, ValidationCase{"agc", "\"manual\"", "\"manual\""},
        ValidationCase{"agc", "\"Manual\"", "rejected"}, ValidationCase{"pol", "\"H\"", "\"H\""},
        ValidationCase{"pol", "\"X\"", "\"X\""}, ValidationCase{"pol", "\"H \"", "\"H \""},
        ValidationCase{"auto", "1", "rejected"},
        ValidationCase{"auto", "false", "false"}, ValidationCase{"no_such_key", "1", "rejected"},
        ValidationCase{"api_key", "\"\"", "\"\""}, ValidationCase{"fw_url", url200.c_str(), url200.c_str()},
        ValidationCase{"fw_url", long200.c_str(), "rejected"},
        ValidationCase{"fw_url", "\"http://fw.example/\"", "rejected"},
        ValidationCase{"fw_url", "\"http://127.0.0.1:8080/fw\"", "\"http://127.0.0.1:8080/fw\""},
        ValidationCase{"fw_url", "\"http://[::1]:81/\"", "\"http://[::1]:81/\""},
        ValidationCase{"fw_url", "\"http://127.0.0.1.fw.example/\"", "rejected"},
        ValidationCase{"fw_url", "\"http://user@127.0.0.1/\"", "rejected"},
        ValidationCase{"fw_url", "\"ftp://fw.example/\"", "rejected"},
        ValidationCase{"api_key", long201.c_str(), "rejected"},
        ValidationCase{"osd_u1_txt", "\"a\\tb\\u00e9c\"", "\"abc\""},
        ValidationCase{"lnbs", "{}", "rejected"}, ValidationCase{"net", "[]", "rejected"},
        // Text that is not UTF-8 would leave again in JSON answers and frames.
        ValidationCase{"pol", "\"H\xff\"", "rejected"}, ValidationCase{"api_key", "\"k\xc3\x28\"", "rejected"},
        ValidationCase{"pol", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        ValidationCase{"fw_url", "\"http://127.0.0.1/\xed\xa0\x80\"", "rejected"},
        ValidationCase{"net", "{\"host\":\"ab\xfe\"}", "rejected"}));

// Two limits work together: a text of 300 characters is shortened to 255, while one of 1001 is
// refused and not cut.
TEST_F(SettingsTest, OsdTemplatesAreCutToPrintableAndLimited)
{
    EXPECT_EQ(validated("osd_u2_txt", "\"" + osd1001 + "\""), "rejected");
    EXPECT_EQ(validated("osd_u2_txt", "\"" + osd300 + "\""), "\"" + std::string(255, 'a') + "\"");
}

// JSON has no notation for infinity or NaN, so these nodes are built directly and do not go
// through validated(). A null node must be refused as well, not dereferenced.
TEST_F(SettingsTest, NonFiniteNumbersAreRejected)
{
    JsonPtr inf(cJSON_CreateNumber(INFINITY));
    JsonPtr nan(cJSON_CreateNumber(NAN));
    EXPECT_FALSE(cfg_validate("dac_ph", inf.get()));
    EXPECT_FALSE(cfg_validate("gain", nan.get()));
    EXPECT_FALSE(cfg_validate("gain", nullptr));
}

// In the first name the quote, the backslash and the control character disappear and the space
// stays, which leaves "Keuken x". The second entry has a number as ip and a text as on, so both
// fall back to their defaults and the missing name becomes ORB2. Places 3 to 6 are filled up the
// same way.
TEST_F(SettingsTest, VbanListAlwaysHasSixFilteredEntries)
{
    EXPECT_EQ(validated("vban_dst", R"([{"naam":"Ke\"uken\\ \u0001x","ip":"10.0.0.5","on":true},
                                       {"ip":5,"on":"true"}])"),
              R"([{"naam":"Keuken x","ip":"10.0.0.5","on":true},{"naam":"ORB2","ip":"","on":false},)"
              R"({"naam":"ORB3","ip":"","on":false},{"naam":"ORB4","ip":"","on":false},)"
              R"({"naam":"ORB5","ip":"","on":false},{"naam":"ORB6","ip":"","on":false}])");
    // The name of 21 characters is cut to 16. The first 55 characters end right after the "on"
    // key, so this check does not depend on the value that follows.
    EXPECT_EQ(validated("vban_dst", R"([{"naam":"abcdefghijklmnopqrstu","ip":"255.255.255.255"}])")
                  .substr(0, 55),
              R"([{"naam":"abcdefghijklmnop","ip":"255.255.255.255","on")");
    // An address that is no dotted quad refuses the whole list, wherever it stands.
    EXPECT_EQ(validated("vban_dst", R"([{"ip":"10.0.0.5; rm -rf /"}])"), "rejected");
    EXPECT_EQ(validated("vban_dst", R"([{"ip":"10.0.0.5"},{"ip":"127.1","on":false}])"), "rejected");
}

// Of 20 valid entries the first 16 stay in their order, so index 15 holds id 16.
TEST_F(SettingsTest, LnbListKeepsValidEntriesUpToSixteen)
{
    std::string list = "[";
    for (int i = 1; i <= 20; i++)
        list += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"lo":9750,"boven":false})";
    list += "]";
    JsonPtr in = parse(list);
    JsonPtr out = cfg_validate("lnbs", in.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(cJSON_GetArraySize(out.get()), 16);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(out.get(), 15), "id")->valuedouble, 16);

    // Faulty entries are dropped one by one without refusing the list: the first lacks boven, the
    // second has id 0 and the last has an lo of 99. In the entry that remains, id 7.9 is truncated
    // to 7, the name loses its quotes and is then cut to 15 characters, and lo is rounded to three
    // decimals.
    EXPECT_EQ(validated("lnbs", R"([{"id":3,"lo":9750},{"id":0,"lo":9750,"boven":true},
                                    {"id":7.9,"naam":"Ku-band \"x\" 1234567890","lo":10600.12345,"boven":true},
                                    {"id":8,"lo":99,"boven":true}])"),
              R"([{"id":7,"naam":"Ku-band x 12345","lo":10600.123,"boven":true}])");
}

// A member of the wrong JSON type is passed over and its default stays: gw sent as false ends as
// an empty text. The unknown member extra is left out, and members that were not sent are filled
// in, so the result has the full set in a fixed order.
TEST_F(SettingsTest, NetworkObjectMergesOnlyMatchingMembers)
{
    EXPECT_EQ(validated("net", R"({"dhcp":"true","ip":"192.168.1.9","extra":1,"gw":false})"),
              R"({"managed":true,"dhcp":true,"ip":"192.168.1.9","mask":"255.255.255.0","gw":"","dns":"","host":""})");
    // A text of the right kind that is no address or host name refuses the whole object.
    EXPECT_EQ(validated("net", R"({"ip":"192.168.1.9","host":")" + std::string(65, 'h') + R"("})"), "rejected");
    // The first check ends with dhcp true, so a real false is sent here to show that the member is
    // taken over at all.
    EXPECT_EQ(validated("net", R"({"dhcp":false})").find(R"("dhcp":false)") != std::string::npos, true);
}

// A deadline of 0 means that nothing waits to be saved. cfg_broadcast_due gets the time as its
// argument, so the broadcast steps need no test clock.
TEST_F(SettingsTest, SetterMarksDirtyAndSchedulesSaveAndBroadcast)
{
    EXPECT_EQ(cfg_save_deadline(), 0);
    cfg_set_num("gain", 12);
    EXPECT_GT(cfg_save_deadline(), 0);
    EXPECT_EQ(cfg_num("gain"), 12);
    EXPECT_TRUE(cfg_broadcast_due(0));
    // At most one broadcast per 50 ms however many changes follow.
    cfg_set_num("gain", 13);
    // The second change is waiting but only 49 ms have passed since the broadcast at 0. At 50 it
    // goes out, and that call uses up the pending change, so 200 finds nothing to send.
    EXPECT_FALSE(cfg_broadcast_due(49));
    EXPECT_TRUE(cfg_broadcast_due(50));
    EXPECT_FALSE(cfg_broadcast_due(200));
}

// The getters do not fail on an unknown key or another type: a number reads as NaN, a text as
// empty and a flag as false. Callers that do arithmetic on cfg_num must therefore expect NaN.
TEST_F(SettingsTest, GettersReportAbsentAndWrongTypes)
{
    EXPECT_TRUE(std::isnan(cfg_num("no_such_key")));
    EXPECT_TRUE(std::isnan(cfg_num("filter")));
    EXPECT_EQ(cfg_str("gain"), "");
    EXPECT_FALSE(cfg_bool("gain"));
    EXPECT_EQ(cfg_str("agc"), "slow_attack");
    // Setting an unknown key must not create it, otherwise it would end up in the saved file.
    cfg_set_num("no_such_key", 1);
    EXPECT_TRUE(std::isnan(cfg_num("no_such_key")));
}

// Loading is milder than cfg_validate, which refuses the whole object for one bad address. Here
// only gw, with its leading zeros, and host, with its underscore, go back to empty; the fixed
// address next to them survives, so the device keeps its place in the network. Each dropped member
// gets a log line.
TEST_F(SettingsTest, LoadDropsOnlyTheNetworkMembersOfAnotherForm)
{
    LogCapture log;
    load_file(R"({"net":{"managed":true,"dhcp":false,"ip":"192.168.1.20","mask":"255.255.255.0",
                         "gw":"192.168.001.001","dns":"","host":"orb_rx"}})");
    EXPECT_EQ(json_print(cfg_get_json("net").get()),
              R"({"managed":true,"dhcp":false,"ip":"192.168.1.20","mask":"255.255.255.0","gw":"","dns":"","host":""})");
    EXPECT_TRUE(log.contains("instellingen: net.gw uit het bestand niet overgenomen"));
    EXPECT_TRUE(log.contains("instellingen: net.host uit het bestand niet overgenomen"));
}

// One file mixes the possible outcomes. Wrong types and unknown choices leave the default (gain
// 30, agc slow_attack), numbers are limited and filter is normalised. The test signals colorbar
// and dac_test do not come back on from the file, and dac_ph 5 next to dac_lph 3 ends at -3. With
// osd_v and beeld_v at 2 the file counts as already migrated, so no migration step blurs the
// result.
TEST_F(SettingsTest, LoadMergesValidMembersAndDropsTheRest)
{
    load_file(R"({"gain":"loud","fijn":5000,"filter":"f04","agc":"x","unknown":1,"auto":false,
                  "dac_ph":5,"dac_lph":3,"colorbar":true,"dac_test":2,"osd_v":2,"beeld_v":2})");
    EXPECT_EQ(cfg_num("gain"), 30);
    EXPECT_EQ(cfg_num("fijn"), 3000);
    EXPECT_EQ(cfg_str("filter"), "4");
    EXPECT_EQ(cfg_str("agc"), "slow_attack");
    EXPECT_FALSE(cfg_bool("auto"));
    EXPECT_EQ(cfg_num("dac_ph"), -3);
    EXPECT_EQ(cfg_num("dac_lph"), 3);
    EXPECT_FALSE(cfg_bool("colorbar"));
    EXPECT_EQ(cfg_num("dac_test"), 0);
    EXPECT_EQ(cfg_save_deadline(), 0) << "start-up corrections do not mark dirty";
}

// The expected values after loading, and in logs the complete log output in order. The comparison
// is exact, so one extra line fails the case.
struct MigrationCase {
    const char* name;
    const char* file;
    const char* res, *fmt;
    double q;
    std::vector<std::string> logs;
};

void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class SettingsMigration : public SettingsTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(SettingsMigration, PictureSettingsMoveToTheCurrentForm)
{
    const auto& c = GetParam();
    LogCapture log;
    load_file(c.file);
    EXPECT_EQ(cfg_str("stream_res"), c.res);
    EXPECT_EQ(cfg_str("stream_fmt"), c.fmt);
    EXPECT_EQ(cfg_num("stream_q"), c.q);
    EXPECT_EQ(cfg_num("beeld_v"), 2);
    EXPECT_EQ(log.lines(), c.logs);
}

// Modes can move in steps that are logged separately: 1_2 first becomes 2_3 and then d1. For 1_4
// the quality decides: with 75 and jpeg it becomes d1 at quality 90, while a chosen 60 is kept and
// gives cif. The last file already has beeld_v 2, so its jpeg and 75 stay as they are and nothing
// is logged. The names become part of the test names, so they may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsMigration,
    ::testing::Values(
        MigrationCase{"half", R"({"stream_res":"1_2","stream_q":80})", "d1", "raw", 80,
                      {"beeld: stand 1_2 wordt 2_3", "beeld: stand 2_3 wordt d1"}},
        MigrationCase{"quarter_default", R"({"stream_res":"1_4","stream_q":75,"stream_fmt":"jpeg"})", "d1", "raw",
                      90, {"beeld: pagina en stroom samen, standaard JPEG D1 kwaliteit 90"}},
        MigrationCase{"quarter_custom", R"({"stream_res":"1_4","stream_q":60})", "cif", "raw", 60,
                      {"beeld: stand 1_4 wordt cif"}},
        MigrationCase{"sixteenth", R"({"stream_res":"1_16","stream_fmt":"raw"})", "qcif", "raw", 90,
                      {"beeld: stand 1_16 wordt qcif"}},
        MigrationCase{"current", R"({"beeld_v":2,"stream_res":"cif","stream_q":75,"stream_fmt":"jpeg"})", "cif",
                      "jpeg", 75, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The three old single-target keys become the first entry of vban_dst, and the other entries keep
// their defaults. The file has no osd_v, so the own text line that is on also switches ms_osd on.
TEST_F(SettingsTest, VbanAndOsdMigrationsRunOnce)
{
    LogCapture log;
    load_file(R"({"vban_ip":"10.1.2.3","vban_name":"Studio","vban":true,"osd_u1":true,"beeld_v":2})");
    JsonPtr vban = cfg_get_json("vban_dst");
    EXPECT_EQ(json_print(cJSON_GetArrayItem(vban.get(), 0)), R"({"naam":"Studio","ip":"10.1.2.3","on":true})");
    EXPECT_EQ(json_print(cJSON_GetArrayItem(vban.get(), 1)), R"({"naam":"ORB2","ip":"","on":false})");
    EXPECT_TRUE(cfg_bool("ms_osd"));
    EXPECT_TRUE(log.contains("OSD: eigen regels aan, OSD-schakelaar eenmalig aan (V1.2.24)"));

    log.clear();
    // With osd_v at 2 the step has already been done, so an ms_osd that was switched off later
    // stays off even though osd_u1 is on.
    load_file(R"({"osd_u1":true,"ms_osd":false,"osd_v":2,"beeld_v":2})");
    EXPECT_FALSE(cfg_bool("ms_osd"));
    EXPECT_TRUE(log.lines().empty());
}

// Two owners' load steps, acting only while a test arms them (the tables stay registered).
struct LoadSteps {
    bool armed = false;
    std::vector<std::string> seen;
};
// The callbacks registered below are lambdas without captures, so what they record has to live in
// a global.
LoadSteps load_steps;

// Gives "-" when gain is missing or no number, so that case shows up in the recorded line instead
// of crashing the test.
std::string gain_of(const cJSON* o)
{
    const cJSON* g = cJSON_GetObjectItemCaseSensitive(o, "gain");
    return cJSON_IsNumber(g) ? std::to_string(int(g->valuedouble)) : "-";
}

// Records first and replaces afterwards, so each line shows what the previous owner left behind.
// cJSON replaces an existing member only and does not add one, so the loaded file must contain
// gain.
void note_migrate(const char* owner, cJSON* file, double gain)
{
    if (!load_steps.armed)
        return;
    load_steps.seen.push_back(std::string(owner) + " migrate, file gain " + gain_of(file));
    cJSON_ReplaceItemInObjectCaseSensitive(file, "gain", cJSON_CreateNumber(gain));
}

// Here file is null when there was no usable file, and the corrections still run, so an owner's
// step has to allow for that.
void note_correct(const char* owner, cJSON* doc, const cJSON* file, double gain)
{
    if (!load_steps.armed)
        return;
    load_steps.seen.push_back(std::string(owner) + " correct, doc gain " + gain_of(doc) +
                              (file ? ", file gain " + gain_of(file) : ", no file"));
    cfg_doc_replace(doc, "gain", cJSON_CreateNumber(gain));
    cfg_doc_replace(doc, "no_such_key", cJSON_CreateNumber(gain)); // never enters the document
}

TEST_F(SettingsTest, OwnersLoadStepsRunInTheOrderOfTheirTables)
{
    // C++ has no arrays of length zero, so each has one element and the span takes none of it.
    // They are static because the registration outlasts this test.
    static const SettingDesc first[1]{}, second[1]{};
    cfg_register_settings(std::span(first, 0),
                          {.migrate = [](cJSON* f) { note_migrate("first", f, 12); },
                           .correct = [](cJSON* d, const cJSON* f) { note_correct("first", d, f, 20); }});
    cfg_register_settings(std::span(second, 0),
                          {.migrate = [](cJSON* f) { note_migrate("second", f, 13); },
                           .correct = [](cJSON* d, const cJSON* f) { note_correct("second", d, f, 21); }});
    // Armed only after registering and just before the load. The values form a chain: migration
    // turns 40 into 12 and then 13, the merged document starts at 13, and the corrections make it
    // 20 and then 21. The file copy still reads 13 during both corrections, because they change
    // only the document.
    load_steps = LoadSteps{};
    load_steps.armed = true;
    load_file(R"({"gain":40,"osd_v":2,"beeld_v":2})");
    EXPECT_EQ(load_steps.seen, (std::vector<std::string>{"first migrate, file gain 40", "second migrate, file gain 12",
                                                          "first correct, doc gain 13, file gain 13",
                                                          "second correct, doc gain 20, file gain 13"}));
    EXPECT_EQ(cfg_num("gain"), 21);
    EXPECT_FALSE(cfg_get_json("no_such_key"));
    EXPECT_EQ(cfg_save_deadline(), 0) << "a correction is no change to save";

    // Without a usable file only the corrections run, on the defaults.
    load_steps.seen.clear();
    // The document stood at 21, yet the first correction sees 30: a load starts from the defaults
    // again, also when the file is unusable.
    write_file(dir.file("instellingen.json"), "{not json");
    cfg_load();
    EXPECT_EQ(load_steps.seen, (std::vector<std::string>{"first correct, doc gain 30, no file",
                                                          "second correct, doc gain 20, no file"}));
    // Disarms the steps, because the tables stay registered and would otherwise overwrite gain in
    // later tests.
    load_steps = LoadSteps{};
}

TEST_F(SettingsTest, EmptyTemplateOfALineThatIsOffIsRestored)
{
    load_file(R"({"osd_u1_txt":"","osd_u2_txt":"","osd_u2":true,"osd_v":2,"beeld_v":2})");
    EXPECT_STREQ(cfg_str("osd_u1_txt").c_str(), cJSON_GetObjectItem(cfg_defaults(), "osd_u1_txt")->valuestring);
    EXPECT_EQ(cfg_str("osd_u2_txt"), "");
}

TEST_F(SettingsTest, UnusableFilesLeaveTheDefaultsAndAreKeptAside)
{
    // Broken JSON, two valid documents that are no object, an object pushed just over 1 MiB by
    // leading spaces, and 2000 nested arrays, more than the 1000 levels cJSON parses by default.
    const std::string cases[] = {"{not json", "[1,2,3]", "\"text\"", std::string(1048577, ' ') + "{}",
                                 std::string(2000, '[') + std::string(2000, ']')};
    for (const auto& text : cases) {
        // Every round uses the same directory, so the check on the .kapot file also shows that a
        // newer unusable file replaces the one kept before.
        cfg_reset_for_test();
        load_file(text);
        EXPECT_EQ(cfg_num("gain"), 30);
        EXPECT_EQ(read_file(dir.file("instellingen.json.kapot")), text) << "the user's file is not lost";
        EXPECT_FALSE(file_exists(dir.file("instellingen.json")));
    }
}

TEST_F(SettingsTest, SavedFileHoldsEveryKeyInTableOrder)
{
    cfg_set_num("gain", 12);
    cfg_save_now();
    EXPECT_EQ(cfg_save_deadline(), 0);
    JsonPtr saved = json_file_load("instellingen.json");
    ASSERT_TRUE(saved);
    const cJSON* a = saved->child;
    const cJSON* b = cfg_defaults()->child;
    // Walks both lists side by side and stops at the end of the shorter one. Only when both
    // pointers are null afterwards is the number of keys equal too.
    for (; a && b; a = a->next, b = b->next)
        EXPECT_STREQ(a->string, b->string);
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(cJSON_GetObjectItem(saved.get(), "gain")->valuedouble, 12);
    struct stat st{};
    ASSERT_EQ(stat(dir.file("instellingen.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file carries the API key";
    EXPECT_EQ(read_file(dir.file("instellingen.json")).back(), '\n');
}

TEST_F(SettingsTest, FailedSaveKeepsOldFileAndDocumentAndNoticesOnce)
{
    LogCapture log;
    cfg_set_num("gain", 11);
    cfg_save_now();
    std::string old = read_file(dir.file("instellingen.json"));

    // A directory in the way of the temporary file makes every save fail, even as root.
    std::filesystem::create_directory(dir.file("instellingen.json.nieuw"));
    cfg_set_num("gain", 22);
    cfg_save_now();
    cfg_save_now();
    EXPECT_EQ(read_file(dir.file("instellingen.json")), old);
    EXPECT_EQ(cfg_num("gain"), 22);
    // A search with rfind from position 0 can match only at the start of the line, so the
    // comparison counts lines with this prefix.
    auto count_notices = [&] {
        int n = 0;
        for (auto& l : log.lines())
            n += l.rfind("Settings cannot be saved", 0) == 0;
        return n;
    };
    EXPECT_EQ(count_notices(), 1);
    EXPECT_TRUE(log.contains("opslaan " + dir.file("instellingen.json") + ": "));

    std::filesystem::remove(dir.file("instellingen.json.nieuw"));
    cfg_save_now();
    EXPECT_NE(read_file(dir.file("instellingen.json")), old);
    std::filesystem::create_directory(dir.file("instellingen.json.nieuw"));
    // No setting has changed since the successful save, yet this call still tries to write and
    // therefore fails again.
    cfg_save_now();
    EXPECT_EQ(count_notices(), 2) << "a success re-arms the notice";
}

// The main loop's save step with the test clock: saves when the deadline is reached.
struct SaveLoop {
    int saves = 0, failures = 0;
    int64_t last_save_ms = -1;
    void at(int64_t t)
    {
        clock_set_for_test(t);
        // Without the test against 0, an idle document would count as overdue and be saved at each
        // step.
        if (cfg_save_deadline() != 0 && t >= cfg_save_deadline()) {
            (cfg_save_now() == 0 ? saves : failures)++;
            // Holds the time of the last attempt, whether it succeeded or not.
            last_save_ms = t;
        }
    }
    // Gives the real clock back on every way out of the test, also when an ASSERT returns early.
    ~SaveLoop() { clock_clear_for_test(); }
};

TEST_F(SettingsTest, SteadyChangesCannotPutTheSaveOffBeyondTenSeconds)
{
    SaveLoop loop;
    const int64_t first = 100000;
    // A change every 1.5 s for 30 s: a pure 2 s debounce would never write.
    int64_t oldest_unsaved = 0;
    // The save step comes before the change, as in a loop that first handles what is due. The
    // changes at 0 to 9 s keep moving the debounce, until the limit of 10 s after the first one
    // forces a save. The next change is at 10.5 s, which gives 20.5 s; the one after that, at 21
    // s, has its limit at 31 s, outside this loop.
    for (int64_t t = first; t <= first + 30000; t += 100) {
        loop.at(t);
        if ((t - first) % 1500 == 0) {
            if (cfg_save_deadline() == 0)
                oldest_unsaved = t;
            cfg_set_num("gain", double((t - first) / 1500 % 70));
            EXPECT_LE(cfg_save_deadline(), oldest_unsaved + 10000) << t;
        }
    }
    EXPECT_EQ(loop.saves, 2) << "at 10 s and 20.5 s";
    EXPECT_EQ(loop.failures, 0);
    // The first change of a quiet spell still waits only the 2 s debounce.
    for (int64_t t = first + 40000; t < first + 41000; t += 100)
        loop.at(t);
    ASSERT_EQ(cfg_save_deadline(), 0);
    clock_set_for_test(first + 41000);
    cfg_set_num("gain", 5);
    EXPECT_EQ(cfg_save_deadline(), first + 43000);
}

TEST_F(SettingsTest, FailedSaveIsRetriedEveryTenSecondsWithOneNotice)
{
    LogCapture log;
    SaveLoop loop;
    const int64_t first = 200000;
    std::filesystem::create_directory(dir.file("instellingen.json.nieuw"));
    clock_set_for_test(first);
    cfg_set_num("gain", 44);
    // The first attempt follows the normal 2 s debounce, and each failure moves the deadline 10 s
    // on from that attempt.
    for (int64_t t = first; t <= first + 32000; t += 100)
        loop.at(t);
    EXPECT_EQ(loop.failures, 4) << "at 2 s, then 12, 22 and 32 s";
    EXPECT_EQ(loop.last_save_ms, first + 32000);
    int notices = 0;
    for (auto& l : log.lines())
        notices += l.rfind("Settings cannot be saved", 0) == 0;
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(file_exists(dir.file("instellingen.json")));

    std::filesystem::remove(dir.file("instellingen.json.nieuw"));
    // Taking the obstacle away does not bring the retry forward: after the failure at 32 s the
    // next attempt is at 42 s.
    for (int64_t t = first + 32100; t <= first + 42000; t += 100)
        loop.at(t);
    EXPECT_EQ(loop.saves, 1);
    EXPECT_EQ(loop.last_save_ms, first + 42000);
    EXPECT_EQ(cfg_save_deadline(), 0);
    JsonPtr saved = json_file_load("instellingen.json");
    EXPECT_EQ(cJSON_GetObjectItem(saved.get(), "gain")->valuedouble, 44);
}

// Going back to the defaults must not cut the user off: the network settings, the LNB list and the
// API key stay, while gain returns to 30.
TEST_F(SettingsTest, DefaultsKeepNetworkLnbsAndKey)
{
    load_file(R"({"api_key":"s3cret","gain":5,"lnbs":[{"id":1,"lo":9750,"boven":false}],
                  "net":{"dhcp":false},"osd_v":2,"beeld_v":2})");
    cfg_reset_to_defaults();
    EXPECT_EQ(cfg_num("gain"), 30);
    EXPECT_EQ(cfg_str("api_key"), "s3cret");
    JsonPtr lnbs = cfg_get_json("lnbs");
    EXPECT_EQ(cJSON_GetArraySize(lnbs.get()), 1);
    JsonPtr net = cfg_get_json("net");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(net.get(), "dhcp")));
}

} // namespace
