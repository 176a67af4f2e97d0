// The REST API v1 against curl and python3 clients on the simulated board: every route's
// answer, the key rule, refused bodies and methods, effects on the settings, the memories
// and the tuner, the REST channels, and docs/openapi.yaml against the routes served.
#include "web/rest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "rest_fixture.h"
#include "rx/lnb.h"

namespace {

// Sends real curl and python3 requests to a RestRig and checks both the HTTP answer and what it
// left behind in the settings, memories and simulated device files. The Rest fixture gives each
// test its own rig; call() builds the curl command, turns the loop until curl ends and returns the
// split answer for expect_error or the JSON helpers to judge. Server and test share one process,
// so settings are read and prepared directly through the cfg functions. Cases in a table share one
// rig, and what one case stores is still there for the next.
constexpr const char* KEY = "s3cret-key";

class Rest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.board_ok);
        ASSERT_TRUE(rig.listening);
        rig.turn(100); // a first status message
    }
    // A null body sends no body and no content type, which is different from sending an empty one;
    // b keeps the text alive while the arguments are built.
    Answer call(const std::string& method, const std::string& path, const char* body = nullptr,
                const char* key = nullptr)
    {
        std::string b = body ? body : "";
        std::string out;
        rig.run(rig.curl_argv(method, path, body ? &b : nullptr, key), &out);
        return parse_answer(out);
    }
    static std::string str(const cJSON* obj, const char* name)
    {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
        return cJSON_IsString(v) ? v->valuestring : "<none>";
    }
    // NAN equals nothing, itself included, so a missing or non-numeric member fails any EXPECT_EQ
    // on it.
    static double num(const cJSON* obj, const char* name)
    {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
        return cJSON_IsNumber(v) ? v->valuedouble : NAN;
    }
    // Leaving out field is itself a check: the answer must then carry no "field" member.
    void expect_error(const Answer& a, int code, const char* err, const std::string& message,
                      const char* field = nullptr)
    {
        EXPECT_EQ(a.code, code) << a.head << a.body;
        EXPECT_EQ(str(a.json.get(), "code"), err) << a.body;
        EXPECT_EQ(str(a.json.get(), "message"), message) << a.body;
        EXPECT_EQ(str(a.json.get(), "field"), field ? field : "<none>") << a.body;
    }
    void set_key(const char* key) { cfg_set_str("api_key", key); }

    RestRig rig;
};

TEST_F(Rest, StatusObjectCarriesLongNamesAndAlwaysTheSubObjects)
{
    Answer a = call("GET", "/status");
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(a.head.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
    const cJSON* s = a.json.get();
    // No LNB is active, so the tuned and the received frequency are the same.
    EXPECT_EQ(num(s, "sdrFrequencyMhz"), 1252);
    EXPECT_EQ(num(s, "rfFrequencyMhz"), 1252);
    EXPECT_TRUE(cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(s, "lock")));
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(s, "lockClass")));
    EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(s, "osdText")));
    for (const char* sub : {"nicam", "levels", "muted", "preview", "seek", "wss", "vban", "stream", "am", "temperature"})
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(s, sub))) << sub;
    // The member has to be present and null: cJSON_IsNull is false for a missing one.
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(s, "lnb")));
    const cJSON* levels = cJSON_GetObjectItemCaseSensitive(s, "levels");
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(levels, "outLeftDb")));
    EXPECT_TRUE(cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(s, "muted"), "left")));
    // Short status-message names never leak through.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(s, "frf"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(s, "msq") == nullptr, true);
}

TEST_F(Rest, StatusBeforeTheFirstStatusMessageIs503WithAnEmptyBody)
{
    // The fixture's rig has already produced a status message. That state is shared by all rigs in
    // the process, so it is wiped before a second one is built.
    RestRig::reset();
    RestRig fresh;
    // This must come before the first pass, which would otherwise produce the status message the
    // test has to do without.
    fresh.status_on = false;
    std::string out;
    fresh.run(fresh.curl_argv("GET", "/status", nullptr, nullptr), &out);
    Answer a = parse_answer(out);
    EXPECT_EQ(a.code, 503);
    // This 503 has no JSON error object, unlike the "busy" answers of the snapshot and spectrum
    // routes.
    EXPECT_EQ(a.body, "");
}

TEST_F(Rest, ActiveLnbAppearsInTheStatusObject)
{
    // The settings store an LNB under the short names naam, lo and boven; the API shows them as
    // name, loMhz and above.
    cfg_merge(JsonPtr(cJSON_Parse(R"({"lnbs":[{"id":3,"naam":"Ku","lo":9750,"boven":false}],"lnb":3})")).get());
    // The loop turns on so that a new status message can pick up the LNB.
    rig.turn(50);
    Answer a = call("GET", "/status");
    const cJSON* lnb = cJSON_GetObjectItemCaseSensitive(a.json.get(), "lnb");
    EXPECT_EQ(num(lnb, "id"), 3);
    EXPECT_EQ(str(lnb, "name"), "Ku");
    EXPECT_EQ(num(lnb, "loMhz"), 9750);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(lnb, "above")));
}

struct KeyRoute {
    const char* method;
    const char* path;
    const char* body;
    // The code expected once the key is accepted, which need not be a success: the controller
    // image route gives 400 because the request gets past the key and is then refused for its
    // content.
    int ok_code;
};
constexpr KeyRoute KEY_ROUTES[] = {
    {"PUT", "/network", R"({"dhcp":true})", 200},
    {"PUT", "/network/mac", R"({"mac":""})", 202},
    {"POST", "/firmware/install", R"({"version":"V1.2.25"})", 202},
    {"POST", "/firmware/rollback", nullptr, 202},
    {"POST", "/controller/firmware/install", R"({"version":"V2.0.1"})", 202},
    {"POST", "/controller/firmware", "not an image", 400},
    {"POST", "/system/reboot", nullptr, 202},
    {"POST", "/system/defaults", nullptr, 204},
    {"PUT", "/system/backup", R"({})", 204},
    {"PATCH", "/firmware/settings", R"({"serverUrl":"https://example.invalid/fw/"})", 200},
};

TEST_F(Rest, KeyRoutesNeedAStoredKeyAndTheRightHeader)
{
    // Every route goes through the same attempts: no key stored, no header, two wrong keys and
    // finally the right one. The refused calls come first, so the last one also shows that a
    // refusal does not block the right key.
    for (const KeyRoute& r : KEY_ROUTES) {
        // An empty stored key counts as no key at all: even a request that sends one is refused,
        // with a message saying where to set it.
        set_key("");
        expect_error(call(r.method, r.path, r.body, KEY), 401, "unauthorized",
                     "No API key set: set one under System on the web page");
        set_key(KEY);
        expect_error(call(r.method, r.path, r.body), 401, "unauthorized", "API key missing or wrong");
        // This key has the right length and differs only in its last character.
        expect_error(call(r.method, r.path, r.body, "s3cret-kez"), 401, "unauthorized", "API key missing or wrong");
        // This one begins with the complete right key, so comparing only as far as the stored
        // length would wrongly accept it.
        expect_error(call(r.method, r.path, r.body, "s3cret-key-longer"), 401, "unauthorized",
                     "API key missing or wrong");
        Answer ok = call(r.method, r.path, r.body, KEY);
        EXPECT_EQ(ok.code, r.ok_code) << r.method << " " << r.path << " " << ok.body;
        // An answer must not repeat the key, whatever the route returns.
        EXPECT_EQ(ok.body.find(KEY), std::string::npos);
    }
    EXPECT_EQ(cfg_str("api_key"), KEY); // "defaults" and the backup restore keep it
}

TEST_F(Rest, OpenRoutesWorkWithoutAKey)
{
    // A key is stored but not sent, which shows that these routes do not ask for it even when one
    // exists.
    set_key(KEY);
    EXPECT_EQ(call("PATCH", "/tuner", "{\"fineKhz\":25}\r\n").code, 200); // blanks after the value are fine
    // fineKhz in the API is the setting "fijn".
    EXPECT_EQ(cfg_num("fijn"), 25);
    EXPECT_EQ(call("POST", "/firmware/check").code, 202);
}

// One refused request: status is the HTTP code, code the short error name in the JSON, and a null
// field means that the answer must not name one.
struct BodyCase {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
    const char* message;
    const char* field;
};

TEST_F(Rest, RefusesBadBodiesWithTheDocumentedError)
{
    // The key goes along with every case, so that routes needing it fail on their body and not
    // with a 401.
    set_key(KEY);
    // The cases also fix the order of the checks. Broken JSON is refused before the path is looked
    // up, so "/nowhere" gives 400 and not 404, and even a GET with a broken body is refused. A
    // second value after the first counts as broken too. The controller image route is the
    // exception: its body is not parsed as JSON, so "{" gets as far as the firmware check.
    const BodyCase cases[] = {
        {"GET", "/system", "{", 400, "bad_json", "Body is not valid JSON", nullptr},
        {"GET", "/nowhere", "{", 400, "bad_json", "Body is not valid JSON", nullptr},
        {"PUT", "/network", "{", 400, "bad_json", "Body is not valid JSON", nullptr},
        {"POST", "/tuner/tune", R"({"rfMhz":1300} x)", 400, "bad_json", "Body is not valid JSON", nullptr},
        {"PATCH", "/tuner", R"({"fineKhz":5}{"fineKhz":9})", 400, "bad_json", "Body is not valid JSON", nullptr},
        {"POST", "/tuner/tune", nullptr, 400, "bad_json", "Body must be a JSON object", nullptr},
        {"POST", "/tuner/tune", "[1]", 400, "bad_json", "Body must be a JSON object", nullptr},
        {"POST", "/tuner/tune", "{}", 400, "bad_value", "rfMhz is required", "rfMhz"},
        {"POST", "/tuner/tune", R"({"rfMhz":"1300"})", 400, "bad_value", "rfMhz is required", "rfMhz"},
        {"POST", "/tuner/tune", R"({"rfMhz":true})", 400, "bad_value", "rfMhz is required", "rfMhz"},
        {"POST", "/tuner/tune", R"({"rfMhz":null})", 400, "bad_value", "rfMhz is required", "rfMhz"},
        {"POST", "/tuner/tune", R"({"rfMhz":10000})", 400, "out_of_range", "10000.000 MHz is outside 70 .. 6000 MHz",
         "rfMhz"},
        {"POST", "/tuner/step", R"({"mhz":101})", 400, "out_of_range", "mhz: -100 .. 100", "mhz"},
        {"POST", "/tuner/step", R"({})", 400, "out_of_range", "mhz: -100 .. 100", "mhz"},
        {"POST", "/tuner/step", R"({"mhz":true})", 400, "out_of_range", "mhz: -100 .. 100", "mhz"},
        {"POST", "/tuner/step", R"({"mhz":"5"})", 400, "out_of_range", "mhz: -100 .. 100", "mhz"},
        {"POST", "/tuner/seek", R"({"mode":"sideways"})", 400, "bad_value", "mode: here, up or down", "mode"},
        {"POST", "/tuner/seek", R"({})", 400, "bad_value", "mode: here, up or down", "mode"},
        {"POST", "/tuner/seek", R"({"mode":1})", 400, "bad_value", "mode: here, up or down", "mode"},
        {"PUT", "/scopes/select", "7", 400, "bad_json", "Body must be a JSON object", nullptr},
        {"PUT", "/scopes/select", R"({"line":"20"})", 400, "bad_value", "Wrong type or unknown value", "line"},
        {"PUT", "/scopes/select", R"({"field":false})", 400, "bad_value", "Wrong type or unknown value", "field"},
        {"PUT", "/scopes/select", R"({"vectorscope":1})", 400, "bad_value", "Wrong type or unknown value",
         "vectorscope"},
        {"PUT", "/network", R"({})", 400, "bad_value", "dhcp is required; without DHCP a valid ip too", "ip"},
        {"PUT", "/network", R"({"dhcp":"yes"})", 400, "bad_value", "dhcp is required; without DHCP a valid ip too", "ip"},
        {"PUT", "/network", R"({"dhcp":false,"ip":10})", 400, "bad_value", "dhcp is required; without DHCP a valid ip too", "ip"},
        {"PUT", "/network", R"({"dhcp":false,"ip":"10.0.0.300"})", 400, "bad_value",
         "dhcp is required; without DHCP a valid ip too", "ip"},
        {"PUT", "/network/mac", R"({})", 400, "bad_value", "mac is required (empty = new random address)", "mac"},
        {"PUT", "/network/mac", R"({"mac":5})", 400, "bad_value", "mac is required (empty = new random address)", "mac"},
        {"POST", "/firmware/install", R"({})", 400, "bad_value", "version is required", "version"},
        {"POST", "/firmware/install", R"({"version":2})", 400, "bad_value", "version is required", "version"},
        {"POST", "/controller/firmware/install", R"({"version":""})", 400, "bad_value", "version is required",
         "version"},
        {"POST", "/controller/firmware", "{", 400, "bad_firmware",
         "No controller connected (it has to be on and linked to this receiver)", nullptr},
        {"PATCH", "/memories/4", R"({})", 400, "bad_value", "name is required", "name"},
        {"PATCH", "/memories/4", R"({"name":7})", 400, "bad_value", "name is required", "name"},
        {"PUT", "/memories/4", R"({"name":false})", 400, "bad_value", "Wrong type or unknown value", "name"},
        {"PUT", "/system/backup", R"({"settings":[]})", 400, "bad_value", "Wrong type or unknown value", "settings"},
        {"PUT", "/system/backup", R"({"memories":{}})", 400, "bad_value", "Wrong type or unknown value", "memories"},
        {"PATCH", "/tuner", R"({"gainDb":"x"})", 400, "bad_value", "Wrong type or unknown value", "gainDb"},
        {"PATCH", "/tuner", R"({"loudness":1})", 400, "unknown_field", "Unknown field", "loudness"},
        {"PATCH", "/lnb", R"({"lnbs":{"id":1}})", 400, "bad_value", "Wrong type or unknown value", "lnbs"},
        {"PATCH", "/audio", "[]", 400, "bad_json", "Body must be a JSON object", nullptr},
    };
    for (const BodyCase& c : cases) {
        // The trace names the request, since expect_error reports its own lines for every case.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : "<no body>"));
        expect_error(call(c.method, c.path, c.body, KEY), c.status, c.code, c.message, c.field);
    }
    // A huge frequency still gets its whole text.
    char huge[400];
    // 1e300 prints as 301 digits, ".000" and 30 more characters, 335 in all, so it fits the 400
    // bytes here and shows that the server does not cut the message short.
    snprintf(huge, sizeof huge, "%.3f MHz is outside 70 .. 6000 MHz", 1e300);
    expect_error(call("POST", "/tuner/tune", R"({"rfMhz":1e300})"), 400, "out_of_range", huge, "rfMhz");
}

// The value of a header in an answer's head, nothing when absent (names compared without case).
std::optional<std::string> header_in(const std::string& head, const std::string& name)
{
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed, so the carriage return of the HTTP line end is taken
        // off here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        // The status line has no colon and is skipped. Equal lengths are required first, which
        // keeps name[i] in range in the comparison below.
        if (colon == std::string::npos || colon != name.size())
            continue;
        bool same = true;
        // The cast matters: tolower is undefined for a negative char.
        for (size_t i = 0; i < colon; i++)
            same = same && tolower(static_cast<unsigned char>(line[i])) == tolower(static_cast<unsigned char>(name[i]));
        size_t value_at = line.find_first_not_of(' ', colon + 1);
        if (same)
            return value_at == std::string::npos ? "" : line.substr(value_at);
    }
    return std::nullopt;
}

// A memory or section path with a method it does not serve is 405 and names what it serves
// (HTTP asks a 405 for that); every other combination the table does not list is 404.
TEST_F(Rest, WrongMethodsOnResourcePathsAre405WithAllowAndOthers404)
{
    struct MethodCase {
        const char* method;
        const char* path;
        const char* allow; // nullptr: 404 "Unknown path"
    };
    // Action paths such as "/tuner/tune" are not resources, so a wrong method on them gives 404
    // and no Allow line. "/memories/5load" and the trailing slash check that a path has to match
    // as a whole. DELETE on "/firmware/settings" gets its 405 without a key, although PATCH there
    // needs one.
    const MethodCase cases[] = {
        {"PUT", "/tuner", "GET, PATCH"},
        {"DELETE", "/firmware/settings", "GET, PATCH"},
        {"POST", "/spectrum/settings", "GET, PATCH"},
        {"POST", "/memories/5", "GET, PUT, PATCH, DELETE"},
        {"DELETE", "/memories", "GET"},
        {"GET", "/memories/5/load", nullptr},
        {"GET", "/tuner/tune", nullptr},
        {"GET", "/system/reboot", nullptr},
        {"GET", "/memories/5/x", nullptr},
        {"GET", "/memories/5load", nullptr},
        {"GET", "/nothing/here", nullptr},
        {"POST", "/tuner/tune/", nullptr},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Answer a = call(c.method, c.path);
        if (c.allow) {
            expect_error(a, 405, "method", "Method not allowed");
            EXPECT_EQ(header_in(a.head, "Allow").value_or("<none>"), c.allow) << a.head;
        } else {
            expect_error(a, 404, "not_found", "Unknown path");
            // Allow belongs to the 405 only; a 404 that carried it would suggest that the path
            // exists.
            EXPECT_FALSE(header_in(a.head, "Allow")) << a.head;
        }
        EXPECT_EQ(header_in(a.head, "Content-Type").value_or("<none>"), "application/json");
    }
}

// Every answer names its JSON type; a 204 carries no length line (HTTP forbids one).
TEST_F(Rest, EmptyAnswersAreEmptyAndA204CarriesNoLength)
{
    struct EmptyCase {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    // 202 stands for work that goes on after the answer, 204 for work already done. Erasing memory
    // 9, which was never filled, is a 204 as well and not an error.
    const EmptyCase cases[] = {
        {"POST", "/tuner/seek", R"({"mode":"up"})", 202},
        {"DELETE", "/tuner/seek", nullptr, 204},
        {"POST", "/magicsync/restart", nullptr, 204},
        {"PUT", "/scopes/select", R"({"line":20})", 204},
        {"POST", "/firmware/check", nullptr, 202},
        {"PUT", "/network/mac", R"({"mac":""})", 202},
        {"DELETE", "/memories/9", nullptr, 204},
    };
    // Only the MAC route in this table needs the key; the open routes accept a request that
    // carries it.
    set_key(KEY);
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Answer a = call(c.method, c.path, c.body, KEY);
        EXPECT_EQ(a.code, c.status) << a.head;
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(header_in(a.head, "Content-Type").value_or("<none>"), "application/json") << a.head;
        if (c.status == 204)
            EXPECT_FALSE(header_in(a.head, "Content-Length")) << a.head;
        else
            EXPECT_EQ(header_in(a.head, "Content-Length").value_or("<none>"), "0") << a.head;
        EXPECT_EQ(header_in(a.head, "Cache-Control").value_or("<none>"), "no-store");
    }
}

TEST_F(Rest, MemoryNumbersAreRangeCheckedWithoutOverflow)
{
    // The large numbers are picked for wrapping: 4294967297 is 2^32 + 1 and would become memory 1
    // in 32 bits, 2147483648 is one more than a signed 32-bit integer holds, and the row of nines
    // does not fit 64 bits. "0" and "32" lie just outside the range.
    for (const char* nr : {"0", "32", "-1", "+0", "99999999999999999999999", "4294967297", "2147483648"}) {
        SCOPED_TRACE(nr);
        expect_error(call("GET", std::string("/memories/") + nr), 404, "not_found", "Memories are 1 .. 31", "nr");
    }
    // A number in range with nothing stored is also a 404, but with the code "empty" and without a
    // field, so a client can tell the two apart.
    expect_error(call("GET", "/memories/5"), 404, "empty", "Empty memory");
    expect_error(call("POST", "/memories/5/load"), 404, "empty", "Empty memory");
}

TEST_F(Rest, MemoriesSaveNameLoadAndErase)
{
    // A value other than the default 0, so that loading the memory later has something visible to
    // bring back.
    cfg_set_num("fijn", 75);
    Answer saved = call("PUT", "/memories/5", R"({"name":"Astra \"19\""})");
    ASSERT_EQ(saved.code, 200) << saved.body;
    EXPECT_EQ(str(saved.json.get(), "name"), "Astra 19"); // the save filter drops quotes
    const cJSON* tuner = cJSON_GetObjectItemCaseSensitive(saved.json.get(), "tuner");
    EXPECT_EQ(num(tuner, "sdrFrequencyMhz"), 1252);
    EXPECT_EQ(num(tuner, "fineKhz"), 75);
    // A memory holds the SDR frequency only; the tuner section is where rfFrequencyMhz appears as
    // well.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tuner, "rfFrequencyMhz"), nullptr);
    for (const char* sec : {"lnb", "audio", "video"})
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(saved.json.get(), sec))) << sec;
    EXPECT_EQ(str(cJSON_GetObjectItemCaseSensitive(saved.json.get(), "video"), "modulation"), "fm");

    // Renaming keeps the quotes that saving drops, so the two routes do not treat a name alike.
    Answer renamed = call("PATCH", "/memories/5", R"({"name":"Hot \"Bird\""})");
    EXPECT_EQ(renamed.code, 200);
    EXPECT_EQ(str(renamed.json.get(), "name"), "Hot \"Bird\"");

    Answer list = call("GET", "/memories");
    // Saving made memory 5 the active one.
    EXPECT_EQ(num(list.json.get(), "active"), 5);
    const cJSON* places = cJSON_GetObjectItemCaseSensitive(list.json.get(), "memories");
    // The list has an entry for all 31 places, null where empty, so memory n is at index n - 1 and
    // memory 5 at index 4.
    ASSERT_EQ(cJSON_GetArraySize(places), 31);
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetArrayItem(places, 0)));
    EXPECT_EQ(str(cJSON_GetArrayItem(places, 4), "name"), "Hot \"Bird\"");

    // The setting is moved away from the saved value first; otherwise the 75 below would prove
    // nothing about the load.
    cfg_set_num("fijn", 0);
    EXPECT_EQ(call("POST", "/memories/5/load").code, 204);
    EXPECT_EQ(cfg_num("fijn"), 75);

    EXPECT_EQ(call("DELETE", "/memories/5").code, 204);
    EXPECT_EQ(call("GET", "/memories/5").code, 404);
    // Erasing the active memory leaves none active, which is stored as 0.
    EXPECT_EQ(cfg_num("mem_act"), 0);
    // Renaming does not create a memory: an empty place stays empty.
    expect_error(call("PATCH", "/memories/5", R"({"name":"x"})"), 404, "empty", "Empty memory");
}

TEST_F(Rest, TuneMovesTheLoAndAnswersTheTunerSection)
{
    // The simulated device file is read before tuning, so the test sees that the hardware side
    // moved and not just the setting.
    std::string before = read_file(rig.fake.file("out_altvoltage0_RX_LO_frequency"));
    Answer a = call("POST", "/tuner/tune", R"({"rfMhz":1310.5})");
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(num(a.json.get(), "sdrFrequencyMhz"), 1310.5);
    EXPECT_EQ(num(a.json.get(), "rfFrequencyMhz"), 1310.5);
    EXPECT_EQ(cfg_num("f"), 1310.5);
    std::string after = read_file(rig.fake.file("out_altvoltage0_RX_LO_frequency"));
    EXPECT_NE(after, before);
    EXPECT_NEAR(atof(after.c_str()) / 1e6, 1310.5, 6.0); // the NCO covers the last few MHz

    // The step counts from the frequency tuned above: 1310.5 - 10 = 1300.5.
    Answer step = call("POST", "/tuner/step", R"({"mhz":-10})");
    EXPECT_EQ(step.code, 200);
    EXPECT_NEAR(num(step.json.get(), "sdrFrequencyMhz"), 1300.5, 1e-6);
}

TEST_F(Rest, TuneThroughAnLnbExplainsTheSdrFrequency)
{
    // With boven false the oscillator lies below the signal, so the SDR frequency is the real one
    // minus 9750: 10500 becomes 750.
    cfg_merge(JsonPtr(cJSON_Parse(R"({"lnbs":[{"id":2,"naam":"Ku","lo":9750,"boven":false}],"lnb":2})")).get());
    Answer ok = call("POST", "/tuner/tune", R"({"rfMhz":10500})");
    ASSERT_EQ(ok.code, 200) << ok.body;
    EXPECT_EQ(num(ok.json.get(), "sdrFrequencyMhz"), 750);
    EXPECT_EQ(num(ok.json.get(), "rfFrequencyMhz"), 10500);
    std::string full = "rfMhz is the real frequency: 9800.000 MHz with LNB LO 9750.000 MHz needs the SDR at 50.000 MHz, "
                       "outside 70 .. 6000 MHz. To set the SDR itself: PATCH /tuner sdrFrequencyMhz";
    // 9800 - 9750 = 50 MHz is below the tuner's 70, and the message shows that calculation. The
    // comparison stops at 199 characters, but this text is shorter and is compared whole.
    expect_error(call("POST", "/tuner/tune", R"({"rfMhz":9800})"), 400, "out_of_range", full.substr(0, 199), "rfMhz");
}

TEST_F(Rest, SeekStopRestartAndAdDefaults)
{
    // The three requests follow each other without a stop in between; each is accepted even though
    // an earlier seek may not have finished.
    for (const char* mode : {R"({"mode":"up"})", R"({"mode":"down"})", R"({"mode":"here"})"}) {
        Answer a = call("POST", "/tuner/seek", mode);
        EXPECT_EQ(a.code, 202) << mode;
        EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(call("DELETE", "/tuner/seek").code, 204);
    EXPECT_EQ(call("POST", "/magicsync/restart").code, 204);
    EXPECT_EQ(call("PUT", "/scopes/select", R"({"line":20,"vectorscope":true})").code, 204);
    // Moved away from the default, so that the 56 in the answer must come from the reset.
    cfg_set_str("ana_bw", "30");
    Answer ad = call("POST", "/ad936x/defaults");
    EXPECT_EQ(ad.code, 200);
    EXPECT_EQ(str(ad.json.get(), "analogBandwidthMhz"), "56");
}

TEST_F(Rest, SettingsPatchesAreValidatedAndAllOrNothing)
{
    // A number out of range is pulled to the limit and accepted, 90 becoming 71; only a wrong type
    // is refused.
    Answer clamped = call("PATCH", "/tuner", R"({"gainDb":90})");
    EXPECT_EQ(clamped.code, 200);
    EXPECT_EQ(num(clamped.json.get(), "gainDb"), 71);
    EXPECT_EQ(cfg_num("gain"), 71);

    // The good member comes first on purpose: fijn staying 0 shows that nothing is stored before
    // the whole patch has been checked.
    EXPECT_EQ(call("PATCH", "/tuner", R"({"fineKhz":100,"gainDb":"x"})").code, 400);
    EXPECT_EQ(cfg_num("fijn"), 0);

    // In a patch rfFrequencyMhz is accepted but does not tune: the answer is 200 and the frequency
    // stays 1252. Tuning to a real frequency goes through "/tuner/tune".
    Answer rf = call("PATCH", "/tuner", R"({"rfFrequencyMhz":1000})");
    EXPECT_EQ(rf.code, 200);
    EXPECT_EQ(cfg_num("f"), 1252);

    // Written straight into the settings, because the API is what guards the pair of source and
    // resolution.
    cfg_set_str("stream_res", "cif");
    expect_error(call("PATCH", "/stream", R"({"source":"spectrum"})"), 409, "needs_d1",
                 "Spectrum, waveform and vectorscope need resolution d1", "source");
    // Now the stored pair itself conflicts, so even a patch of the quality alone is refused. The
    // error then names resolution, since the patch did not set the source, and the quality stays
    // at 90.
    cfg_set_str("stream_src", "waveform");
    expect_error(call("PATCH", "/stream", R"({"quality":50})"), 409, "needs_d1",
                 "Spectrum, waveform and vectorscope need resolution d1", "resolution");
    EXPECT_EQ(cfg_num("stream_q"), 90);
    // The pair is judged as it will be after the whole patch, so resolution and source can change
    // together.
    EXPECT_EQ(call("PATCH", "/stream", R"({"resolution":"d1","source":"vectorscope"})").code, 200);
    EXPECT_EQ(cfg_str("stream_src"), "vectorscope");

    // The LNB is added and made active in one patch, and lnb_lo() then reports its oscillator
    // frequency, so the receiver side sees the change too.
    Answer lnb = call("PATCH", "/lnb", R"({"lnbs":[{"id":4,"name":"C","loMhz":5150,"above":true}],"activeLnbId":4})");
    ASSERT_EQ(lnb.code, 200) << lnb.body;
    const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(lnb.json.get(), "lnbs"), 0);
    EXPECT_EQ(str(first, "name"), "C");
    EXPECT_EQ(num(first, "loMhz"), 5150);
    EXPECT_EQ(lnb_lo(), 5150);

    // Sending one destination replaces only the first: the answer still has all 6, and the second
    // keeps its name.
    Answer vban = call("PATCH", "/vban", R"({"destinations":[{"name":"Desk","ip":"10.0.0.9","enabled":true}]})");
    const cJSON* dst = cJSON_GetObjectItemCaseSensitive(vban.json.get(), "destinations");
    ASSERT_EQ(cJSON_GetArraySize(dst), 6);
    EXPECT_EQ(str(cJSON_GetArrayItem(dst, 0), "name"), "Desk");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(dst, 0), "enabled")));
    EXPECT_EQ(str(cJSON_GetArrayItem(dst, 1), "name"), "ORB2");
}

TEST_F(Rest, EverySectionListsItsLongNames)
{
    // The first and last names together with the count catch a member that was added, lost or
    // moved to either end.
    struct Sec {
        const char* path;
        const char* first;
        const char* last;
        int members;
    };
    const Sec sections[] = {
        {"/tuner", "sdrFrequencyMhz", "afc", 12},      {"/lnb", "activeLnbId", "lnbs", 4},
        {"/video", "modulation", "noiseFilterContrast", 15}, {"/preview", "enabled", "sharpness", 13},
        {"/magicsync", "enabled", "testVMaskOff", 13}, {"/audio", "source", "squelchSnrDb", 14},
        {"/ad936x", "fpgaFirOff", "negateQ", 9},       {"/spectrum/settings", "enabled", "source", 2},
        {"/vban", "port", "destinations", 2},          {"/stream", "enabled", "source", 6},
        {"/system/settings", "updateRate", "updateRate", 1}, {"/firmware/settings", "serverUrl", "serverUrl", 1},
    };
    for (const Sec& s : sections) {
        Answer a = call("GET", s.path);
        ASSERT_EQ(a.code, 200) << s.path;
        // This has to be an ASSERT: with fewer members the lines below would follow a null
        // pointer.
        ASSERT_EQ(cJSON_GetArraySize(a.json.get()), s.members) << s.path << " " << a.body;
        EXPECT_STREQ(a.json->child->string, s.first) << s.path;
        EXPECT_STREQ(cJSON_GetArrayItem(a.json.get(), s.members - 1)->string, s.last) << s.path;
    }
}

TEST_F(Rest, BackupLeavesOutNetworkAndKeyAndRestoresWithTheKey)
{
    set_key(KEY);
    Answer b = call("GET", "/system/backup");
    ASSERT_EQ(b.code, 200);
    const cJSON* settings = cJSON_GetObjectItemCaseSensitive(b.json.get(), "settings");
    EXPECT_EQ(num(settings, "f"), 1252);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(settings, "net"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(settings, "api_key"), nullptr);
    // Searching the whole text catches the key under any name and at any depth.
    EXPECT_EQ(b.body.find(KEY), std::string::npos);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(b.json.get(), "memories")), 31);

    // The restore ignores the key it carries, so a backup cannot replace the stored one. Its list
    // of memories may be shorter than 31, and the first entry becomes memory 1.
    Answer r = call("PUT", "/system/backup",
                    R"({"settings":{"gain":12,"api_key":"stolen"},"memories":[{"naam":"One","f":1300}]})", KEY);
    EXPECT_EQ(r.code, 204);
    EXPECT_EQ(cfg_num("gain"), 12);
    EXPECT_EQ(cfg_str("api_key"), KEY);
    EXPECT_EQ(call("GET", "/memories/1").code, 200);
}

TEST_F(Rest, LaterServicesAnswerAsIdle)
{
    set_key(KEY);
    // The first request starts the capture and has nothing to deliver yet, so "busy" is the normal
    // first answer here.
    expect_error(call("GET", "/spectrum"), 503, "busy", "Spectrum capture started, try again in a moment");
    Answer fw = call("GET", "/firmware");
    EXPECT_EQ(fw.code, 200);
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(fw.json.get(), "available")));
    Answer ctrl = call("GET", "/controller");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(ctrl.json.get(), "present")));
    Answer sys = call("GET", "/system");
    EXPECT_EQ(str(sys.json.get(), "firmware"), "V1.2.24");
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(sys.json.get(), "webInterface")));
    Answer net = call("GET", "/network");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(net.json.get(), "dhcp")));
    EXPECT_EQ(str(net.json.get(), "mask"), "255.255.255.0");
    Answer put = call("PUT", "/network", R"({"dhcp":false,"ip":"192.168.1.20","hostname":"orb"})", KEY);
    EXPECT_EQ(put.code, 200);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(put.json.get(), "dhcp"))); // as before the change
}

TEST_F(Rest, OneSnapshotAtATimeAndNoPictureAfterTwoSeconds)
{
    // The first request is only started, not waited for, so it is still open when the second
    // arrives.
    RestRig::Child first = rig.spawn(rig.curl_argv("GET", "/preview.jpg", nullptr, nullptr));
    // The loop turns for 300 ms to let the server take the first request; otherwise the second
    // could get in ahead of it.
    rig.turn(300);
    Answer second = call("GET", "/preview.jpg");
    expect_error(second, 503, "busy", "Another snapshot is running");
    int64_t start = now_ms();
    rig.wait({&first});
    // About 1700 of the 2000 ms are left after the turn above; the limit of 1500 allows 200 ms for
    // the second curl.
    EXPECT_GE(now_ms() - start, 1500);
    expect_error(parse_answer(read_file(first.out_path)), 503, "busy", "No picture");
}

const uint8_t FAKE_JPEG[] = {0xFF, 0xD8, 0xFF, 0xE0, 'j', 'p', 'g', 0xFF, 0xD9};
// These two are at file scope so that the capture-less lambdas below can reach them. They outlive
// a test, so each test that uses them clears them first.
bool snapshot_asked = false;
int takes = 0;

TEST_F(Rest, ASnapshotIsDeliveredAsJpegOnceThePictureIsReady)
{
    snapshot_asked = false;
    takes = 0;
    // The first function is called to ask for a picture, the second is polled until it returns
    // one.
    rest_set_snapshot_source_for_test([] { snapshot_asked = true; },
                             [](size_t* len) -> const uint8_t* {
                                 // Polls count only once a picture was asked for. The first 49
                                 // return nothing and the 50th delivers, so the request has to
                                 // survive many loop passes.
                                 if (!snapshot_asked || ++takes < 50)
                                     return nullptr;
                                 *len = sizeof FAKE_JPEG;
                                 return FAKE_JPEG;
                             });
    std::string out;
    rig.run(rig.curl_argv("GET", "/preview.jpg", nullptr, nullptr), &out);
    Answer a = parse_answer(out);
    EXPECT_EQ(a.code, 200);
    EXPECT_NE(a.head.find("Content-Type: image/jpeg"), std::string::npos);
    EXPECT_EQ(a.body, std::string(reinterpret_cast<const char*>(FAKE_JPEG), sizeof FAKE_JPEG));
}

// The wait runs on the daemon clock: still waiting at 2000 ms, "No picture" right after.
TEST_F(Rest, NoPictureAfterTwoSecondsOnTheDaemonClock)
{
    snapshot_asked = false;
    rest_set_snapshot_source_for_test([] { snapshot_asked = true; }, [](size_t*) -> const uint8_t* { return nullptr; });
    // Its destructor gives the clock back even when the ASSERT below leaves the test early, so
    // later tests do not run on a frozen clock.
    struct ClockBack {
        ~ClockBack() { clock_clear_for_test(); }
    } clock_back;
    const int64_t t0 = 1000000;
    // The clock stands still from before the request, so the wait starts at exactly t0.
    clock_set_for_test(t0);
    RestRig::Child c = rig.spawn(rig.curl_argv("GET", "/preview.jpg", nullptr, nullptr));
    // The limit for this test uses the steady clock because the daemon clock is frozen. For the
    // same reason the loops call pass(): turn() would never reach its end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!snapshot_asked && std::chrono::steady_clock::now() < until)
        rig.pass();
    ASSERT_TRUE(snapshot_asked);
    clock_set_for_test(t0 + 2000);
    // Twenty passes give the server ample chance to answer too early at exactly 2000 ms.
    for (int i = 0; i < 20; i++)
        rig.pass();
    // A result of 0 means that curl is still running, so no answer has reached it.
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "answered before its time";
    clock_set_for_test(t0 + 2001);
    int st = 0;
    while (c.pid > 0 && std::chrono::steady_clock::now() < until) {
        rig.pass();
        // Once curl has been collected its pid is set to -1, so the wait() below does not ask for
        // the same process again.
        if (waitpid(c.pid, &st, WNOHANG) == c.pid)
            c.pid = -1;
    }
    clock_clear_for_test();
    EXPECT_EQ(c.pid, -1) << "no answer at 2001 ms";
    // If curl is still running after the failed check above, this collects or kills it. The clock
    // has to be running again for its timeout to work.
    rig.wait({&c});
    expect_error(parse_answer(read_file(c.out_path)), 503, "busy", "No picture");
}

TEST_F(Rest, ChannelsSettingsOnTheWebPageAndTheSavedFile)
{
    std::string out;
    // The script gets the port and the data directory, and 30 seconds instead of the usual 20.
    int rc = rig.run({PEER_PYTHON, RUZO_SOURCE_DIR "/tests/web/rest_channels.py", std::to_string(rig.port),
                      rig.data.path()},
                     &out, 30000);
    EXPECT_EQ(rc, 0) << out;
}

// The paths and methods under "paths:" of docs/openapi.yaml.
std::set<std::string> documented_routes()
{
    std::ifstream in(RUZO_SOURCE_DIR "/docs/openapi.yaml");
    std::set<std::string> out;
    std::string line, path;
    bool in_paths = false;
    while (std::getline(in, line)) {
        if (line == "paths:") {
            in_paths = true;
            continue;
        }
        // The next key in the first column ends the section; empty lines and comments there do
        // not.
        if (in_paths && !line.empty() && line[0] != ' ' && line[0] != '#')
            break;
        if (!in_paths)
            continue;
        // Drops the two leading spaces and the colon: "  /tuner/tune:" has 14 characters, and the
        // 11 from position 2 are "/tuner/tune".
        if (line.rfind("  /", 0) == 0 && line.back() == ':')
            path = line.substr(2, line.size() - 3);
        for (const char* m : {"get", "put", "post", "patch", "delete"})
            if (line == std::string("    ") + m + ":") {
                std::string up = m;
                for (char& ch : up)
                    ch = char(toupper(ch));
                // Gives entries such as "POST /tuner/tune", the form in which rest_routes() lists
                // what is served.
                out.insert(up + " " + path);
            }
    }
    return out;
}

TEST_F(Rest, OpenApiDescriptionMatchesTheRoutesServed)
{
    std::set<std::string> doc = documented_routes();
    // Guards against a description that could not be read or was laid out differently, which would
    // leave the script below nothing to check.
    ASSERT_GT(doc.size(), 30u);
    // One direction: every route served must be documented. The script below takes the other and
    // gets every documented route as an argument of its own.
    for (const std::string& r : rest_routes())
        EXPECT_EQ(doc.count(r), 1u) << r << " is served but not in docs/openapi.yaml";
    set_key(KEY);
    std::string out;
    std::vector<std::string> argv{PEER_PYTHON, RUZO_SOURCE_DIR "/tests/web/rest_routes.py", std::to_string(rig.port),
                                  KEY};
    argv.insert(argv.end(), doc.begin(), doc.end());
    int rc = rig.run(argv, &out, 60000);
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(Rest, PutNetworkStoresTheNetworkAndAnswersTheObjectBeforeTheChange)
{
    set_key(KEY);
    Answer put = call("PUT", "/network", R"({"dhcp":false,"ip":"192.168.1.20","gateway":"192.168.1.1","hostname":"orb"})",
                      KEY);
    EXPECT_EQ(put.code, 200);
    // The answer still shows the old state, so a client has to ask again to see the new one, as
    // the GET below does.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(put.json.get(), "dhcp")));
    Answer now = call("GET", "/network");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(now.json.get(), "dhcp"))) << now.body;
    EXPECT_EQ(str(now.json.get(), "ip"), "192.168.1.20");
    EXPECT_EQ(str(now.json.get(), "gateway"), "192.168.1.1");
    EXPECT_EQ(str(now.json.get(), "hostname"), "orb");
    // The request left out the mask, so the default appears.
    EXPECT_EQ(str(now.json.get(), "mask"), "255.255.255.0");
    // The stored object is also marked as managed, which the request did not ask for.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cfg_get_json("net").get(), "managed")));
}

TEST_F(Rest, BackupRoundTripKeepsMemoryNames)
{
    set_key(KEY);
    ASSERT_EQ(call("PUT", "/memories/5", R"({"name":"x"})").code, 200);
    // The difficult name is set by PATCH because saving with PUT would drop its quotes. Quotes and
    // a final backslash are the characters that must be escaped in the backup.
    ASSERT_EQ(call("PATCH", "/memories/5", R"({"name":"Hot\"Bird\"\\"})").code, 200);
    Answer backup = call("GET", "/system/backup");
    ASSERT_EQ(backup.code, 200);
    EXPECT_EQ(call("DELETE", "/memories/5").code, 204);
    // The backup goes back exactly as it was received, so this also shows that the server accepts
    // its own output.
    EXPECT_EQ(call("PUT", "/system/backup", backup.body.c_str(), KEY).code, 204);
    EXPECT_EQ(str(call("GET", "/memories/5").json.get(), "name"), "Hot\"Bird\"\\");
}

TEST_F(Rest, ChangesFromAnotherSitesPageAreRefusedKeyOrNoKey)
{
    set_key(KEY);
    // The server's own origin includes the port, which differs from run to run.
    std::string self = "http://127.0.0.1:" + std::to_string(rig.port);
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        std::string header;
        int code;
    };
    // The right key goes along in every case, so a 403 comes from the origin alone. The same host
    // on another port counts as foreign, and so does the origin "null". Reading stays allowed from
    // anywhere, and a change with neither header passes, as programs like curl send none.
    const Case cases[] = {
        {"POST", "/tuner/seek", R"({"mode":"up"})", "Origin: http://evil.example", 403},
        {"POST", "/system/defaults", nullptr, "Origin: http://evil.example", 403},
        {"PATCH", "/tuner", R"({"fineKhz":5})", "Referer: http://evil.example/page?x", 403},
        {"DELETE", "/tuner/seek", nullptr, "Origin: null", 403},
        {"PUT", "/memories/3", nullptr, "Referer: http://127.0.0.1:1/", 403},
        {"GET", "/tuner", nullptr, "Origin: http://evil.example", 200},
        {"POST", "/tuner/seek", R"({"mode":"up"})", "Origin: " + self, 202},
        {"PATCH", "/tuner", R"({"fineKhz":5})", "Referer: " + self + "/index.html", 200},
        {"POST", "/magicsync/restart", nullptr, "X-Other: 1", 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.header);
        std::string b = c.body ? c.body : "";
        std::vector<std::string> argv = rig.curl_argv(c.method, c.path, c.body ? &b : nullptr, KEY);
        // Inserted before the last element, which is the URL.
        argv.insert(argv.end() - 1, {"-H", c.header});
        std::string out;
        rig.run(argv, &out);
        Answer a = parse_answer(out);
        if (c.code == 403)
            expect_error(a, 403, "forbidden", "Cross-site request refused");
        else
            EXPECT_EQ(a.code, c.code) << a.body;
    }
    EXPECT_EQ(call("GET", "/memories/3").code, 404) << "the refused save stored nothing";
    EXPECT_EQ(cfg_num("fijn"), 5);
}

} // namespace
namespace {

// The lines of one member of a section schema in docs/openapi.yaml, "" when it is missing.
std::string documented_member(const std::string& schema, const std::string& member)
{
    std::ifstream in(RUZO_SOURCE_DIR "/docs/openapi.yaml");
    std::string line, out;
    bool in_schema = false, in_member = false;
    while (std::getline(in, line)) {
        // A line of exactly four spaces is no problem: index 4 then reads the terminating zero of
        // the string.
        if (line.rfind("    ", 0) == 0 && line[4] != ' ')
            in_schema = line == "    " + schema + ":";
        if (in_schema && line.rfind("        ", 0) == 0 && line[8] != ' ')
            in_member = line == "        " + member + ":";
        else if (in_member && line.rfind("          ", 0) == 0)
            out += line.substr(10) + "\n";
        else if (line.rfind("          ", 0) != 0)
            in_member = false;
    }
    return out;
}

// A client reads in the description which numbers are clamped into what range; the
// description must say what the settings tables do.
TEST_F(Rest, OpenApiGivesTheClampRangeOfEveryNumberSetting)
{
    int ranged = 0;
    for (const SettingDesc* d : cfg_settings()) {
        // Settings outside the API have no section, and a minimum of NaN marks a setting without a
        // range.
        if (!d->rest_section || std::isnan(d->min))
            continue;
        std::string schema;
        bool upper = true;
        // Builds the schema name from the section path: each part starts with a capital and the
        // slash is dropped, so "spectrum/settings" becomes "SpectrumSettingsSection".
        for (const char* c = d->rest_section; *c; c++) {
            if (*c == '/') {
                upper = true;
                continue;
            }
            schema += upper ? char(toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        schema += "Section";
        std::string doc = documented_member(schema, d->rest_name);
        SCOPED_TRACE(schema + "." + d->rest_name);
        char min[32], max[32];
        // %g writes the number without trailing zeros, 71 and not 71.000000, which is the form
        // looked for in the description.
        snprintf(min, sizeof min, "%g", d->min);
        snprintf(max, sizeof max, "%g", d->max);
        // The line end is part of the search, so that a limit of 7 is not found inside "71".
        EXPECT_NE(doc.find(std::string("minimum: ") + min + "\n"), std::string::npos) << doc;
        EXPECT_NE(doc.find(std::string("maximum: ") + max + "\n"), std::string::npos) << doc;
        EXPECT_NE(doc.find("clamped"), std::string::npos) << doc;
        ranged++;
    }
    // Without this the test would pass with nothing checked if no setting had a range.
    EXPECT_GT(ranged, 0);
}

} // namespace
