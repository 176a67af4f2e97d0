// The signal history on the test clock: more than an hour of records read back through
// GET /api/v1/status/history as JSON (cJSON) and CSV (Python's csv module), the ring's
// wrap, the frequency marks of a tune and a memory load, and the refused arguments.
#include "web/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "core/mem.h"
#include "rest_fixture.h"

namespace {

// Every window the tests ask for ends at second 3822, and both frequency changes must lie inside
// the shortest. The last 90 seconds start at 3823 - 90 = 3733, so seconds 3750 and 3790 fall in
// the 90, 120, 600 and 3600 second windows alike. Moving either constant below 3733 would leave
// the short windows without a mark to check.
constexpr int64_t T0 = 5'000'000;
constexpr int SECONDS = 3823; // more than the ring holds
constexpr int TUNED_AT = 3750, RETUNED_AT = 3790;

// The frequency asked for, passed to history_add apart from the received one. It changes only at
// seconds 3750 and 3790, which are the two records expected to carry a mark.
double tuned_mhz(int i) { return i < TUNED_AT ? 1252 : i < RETUNED_AT ? 1280.5 : 10489.75; }

// Second i as the status message gives it: figures that differ from second to second,
// some not measured.
StatusSnapshot second(int i)
{
    // Written and expected figures both come from this function, so it must depend on i alone.
    // Second 3733, for example, gives a level of 30 + 133 * 0.25 = 63.25 and a cnr_db of 13, while
    // second 3740 has no level because 3740 is a multiple of 17.
    StatusSnapshot s;
    s.rssi_dbuv = i % 17 == 0 ? NAN : 30 + (i % 400) * 0.25;
    s.cnr_db = i % 13 == 0 ? NAN : i % 40;
    s.video_snr_db = 20 + (i % 50) * 0.5;
    s.quality_smoothed_pct = i % 101;
    s.locked = i % 7 != 0;
    // The added 0, 0.000125 or 0.00025 MHz makes rf_mhz differ from one second to the next.
    // expect_second wants no mark on those records, so a mark must not follow from this small
    // movement.
    s.rf_mhz = tuned_mhz(i) + 0.000125 * (i % 3); // the AFC moves the received frequency
    return s;
}
// Zero stands for no active memory and is expected back as null. It occurs for seconds 0 to 99 and
// again for 3200 to 3299, so the 600 and 3600 second windows both cover it. At second 3800 the
// number goes from 5 to 6 without a mark being expected.
int memory_of(int i) { return (i / 100) % 32; }

const cJSON* item(const cJSON* o, const char* name) { return cJSON_GetObjectItemCaseSensitive(o, name); }

class History : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.board_ok);
        ASSERT_TRUE(rig.listening);
        rig.status_on = false; // the records come from the test alone
    }
    // Gives the tests that follow their real clock back.
    void TearDown() override { clock_clear_for_test(); }

    // The status messages come every 500 ms, a few ms late: one record a second all the same.
    void fill(int from, int to, int64_t offset_ms = 0)
    {
        // Second i is offered twice, at i % 4 ms and at 500 ms past the second, and must still end
        // up as one record. The test clock stays at the last sample afterwards, so the window does
        // not move while a request is answered.
        for (int i = from; i < to; i++) {
            for (int64_t at : {int64_t(i % 4), int64_t(500)}) {
                clock_set_for_test(T0 + offset_ms + int64_t(i) * 1000 + at);
                history_add(now_ms(), second(i), tuned_mhz(i), memory_of(i));
            }
        }
    }
    Answer get(const std::string& path, const std::vector<std::string>& headers = {})
    {
        // The -i option puts the response head into the output, which the checks of status code
        // and Content-Type need.
        std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10"};
        for (const std::string& h : headers)
            argv.insert(argv.end(), {"-H", h});
        argv.push_back(rig.url(path));
        std::string out;
        rig.run(argv, &out);
        return parse_answer(out);
    }
    // The JSON record must be second i, exactly as the message gives its figures.
    static void expect_second(const cJSON* rec, int i)
    {
        StatusSnapshot s = second(i);
        // NAN means the figure was not measured and must arrive as an explicit null. A field that
        // is missing altogether fails too, because cJSON_IsNull is false for a null pointer.
        // Numbers are compared without tolerance, so the text must carry enough digits to give the
        // same double.
        auto num_or_null = [&](const char* name, double want) {
            const cJSON* v = item(rec, name);
            if (std::isnan(want))
                EXPECT_TRUE(cJSON_IsNull(v)) << name << " of second " << i;
            else
                EXPECT_TRUE(cJSON_IsNumber(v) && v->valuedouble == want) << name << " of second " << i;
        };
        num_or_null("levelDbuv", s.rssi_dbuv);
        num_or_null("cnDb", s.cnr_db);
        num_or_null("snDb", s.video_snr_db);
        num_or_null("syncQuality", s.quality_smoothed_pct);
        num_or_null("rfMhz", s.rf_mhz);
        num_or_null("memory", memory_of(i) == 0 ? NAN : memory_of(i));
        EXPECT_EQ(cJSON_IsTrue(item(rec, "lock")), s.locked) << i;
        EXPECT_EQ(cJSON_IsTrue(item(rec, "mark")), i == TUNED_AT || i == RETUNED_AT) << i;
    }

    RestRig rig;
};

TEST_F(History, TheLastSecondsReadBackExactlyWithTheFrequencyMarks)
{
    // Has to come before the first fill, since it checks that an empty history answers 200-style
    // JSON with an empty array rather than an error.
    EXPECT_EQ(get("/status/history").body, R"({"intervalS":1,"records":[]})");
    fill(0, SECONDS);
    for (int n : {90, 600, 3600}) {
        std::string path = "/status/history";
        if (n != 600) // the default
            path += "?seconds=" + std::to_string(n);
        Answer a = get(path);
        ASSERT_EQ(a.code, 200) << a.head;
        EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
        ASSERT_TRUE(a.json) << a.body.substr(0, 200);
        EXPECT_EQ(item(a.json.get(), "intervalS")->valueint, 1);
        const cJSON* recs = item(a.json.get(), "records");
        ASSERT_EQ(cJSON_GetArraySize(recs), n);
        // Oldest first; at 3600 the ring has wrapped and the first 223 seconds are gone.
        int first = SECONDS - n, k = 0;
        double last_t = 0;
        for (const cJSON* rec = recs->child; rec; rec = rec->next, k++) {
            expect_second(rec, first + k);
            double t = item(rec, "t")->valuedouble;
            if (k > 0) {
                EXPECT_EQ(t, last_t + 1) << "record " << k;
            }
            last_t = t;
        }
        // The records were added on the test clock, yet t must be wall-clock time in seconds. The
        // 2 s margin takes in the age of the last record, the rounding to whole seconds and the
        // time of the request.
        EXPECT_LE(std::fabs(last_t - double(time(nullptr))), 2) << "the newest is half a second old";
    }
}

TEST_F(History, AfterAPauseOnlyTheSecondsThatExist)
{
    fill(0, 100);
    // Second 99 ends at T0 + 99.5 s and second 100 starts at T0 + 150 s. With the clock left at T0
    // + 159.5 s, a window of 30 s reaches back to about T0 + 129.5 s and so holds the 10 later
    // records only; the gap is not padded.
    fill(100, 110, 50'000); // 50 s without a status message
    Answer a = get("/status/history?seconds=30");
    ASSERT_TRUE(a.json) << a.body;
    const cJSON* recs = item(a.json.get(), "records");
    ASSERT_EQ(cJSON_GetArraySize(recs), 10);
    expect_second(recs->child, 100);
}

TEST_F(History, CsvParsesWithPythonsCsvModuleToTheJsonRecords)
{
    fill(0, SECONDS);
    Answer json = get("/status/history?seconds=120");
    ASSERT_TRUE(json.json);
    // CSV can be asked for in two ways: by an Accept header that names text/csv, even at a lower
    // rank than text/html, or by format=csv when no header is given.
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"Accept: text/html, text/csv;q=0.9"}, std::vector<std::string>{}}) {
        Answer csv = get(how.empty() ? "/status/history?seconds=120&format=csv" : "/status/history?seconds=120", how);
        ASSERT_EQ(csv.code, 200);
        EXPECT_NE(csv.head.find("Content-Type: text/csv; charset=utf-8"), std::string::npos) << csv.head;
        std::string file = rig.data.file("history.csv");
        write_file(file, csv.body);
        std::string rows;
        // An independent reader judges the format. With strict=True it raises on malformed input,
        // which makes the process exit with an error, and newline='' leaves the line ends for the
        // csv module to interpret.
        ASSERT_EQ(run_process({PEER_PYTHON, "-c",
                               "import csv, json, sys\n"
                               "with open(sys.argv[1], newline='') as f:\n"
                               "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                               file},
                              &rows, nullptr),
                  0);
        JsonPtr table(cJSON_Parse(rows.c_str()));
        ASSERT_TRUE(cJSON_IsArray(table.get())) << rows.substr(0, 200);
        ASSERT_EQ(cJSON_GetArraySize(table.get()), 121);
        std::vector<std::string> header;
        for (const cJSON* c = table->child->child; c; c = c->next)
            header.push_back(c->valuestring);
        EXPECT_EQ(header, (std::vector<std::string>{"time", "level_dbuv", "cn_db", "sn_db", "sync_quality", "lock",
                                                    "rf_mhz", "memory", "mark"}));
        // Row 0 holds the column names, so 121 rows mean 120 records. Row and record then advance
        // together, which also checks that both formats use the same order.
        const cJSON* row = table->child->next;
        for (const cJSON* rec = item(json.json.get(), "records")->child; rec; rec = rec->next, row = row->next) {
            ASSERT_EQ(cJSON_GetArraySize(row), 9);
            auto field = [&](int col) { return std::string(cJSON_GetArrayItem(row, col)->valuestring); };
            time_t t = time_t(item(rec, "t")->valuedouble);
            char when[32];
            strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
            EXPECT_EQ(field(0), when);
            // In column order, starting at column 1, because column 0 is the time and is compared
            // separately as ISO 8601 text in UTC.
            const char* names[] = {"levelDbuv", "cnDb", "snDb", "syncQuality", "lock", "rfMhz", "memory", "mark"};
            for (int col = 1; col <= 8; col++) {
                const cJSON* v = item(rec, names[col - 1]);
                if (cJSON_IsNull(v))
                    EXPECT_EQ(field(col), "") << names[col - 1];
                else if (cJSON_IsBool(v))
                    EXPECT_EQ(field(col), cJSON_IsTrue(v) ? "1" : "0") << names[col - 1];
                else
                    EXPECT_EQ(std::stod(field(col)), v->valuedouble) << names[col - 1];
            }
        }
    }
}

TEST_F(History, ArgumentsOutsideTheirRangeAre400)
{
    fill(0, 10);
    struct Case {
        const char* query;
        const char* code;
        const char* field;
    };
    for (const Case& c : {Case{"seconds=0", "out_of_range", "seconds"}, Case{"seconds=3601", "out_of_range", "seconds"},
                          Case{"seconds=-5", "out_of_range", "seconds"}, Case{"seconds=1.5", "out_of_range", "seconds"},
                          Case{"seconds=", "out_of_range", "seconds"}, Case{"seconds=99999999999", "out_of_range", "seconds"},
                          Case{"seconds=10x", "out_of_range", "seconds"}, Case{"format=xml", "bad_value", "format"}}) {
        Answer a = get(std::string("/status/history?") + c.query);
        EXPECT_EQ(a.code, 400) << c.query;
        ASSERT_TRUE(a.json) << c.query << ": " << a.body;
        EXPECT_STREQ(item(a.json.get(), "code")->valuestring, c.code) << c.query;
        EXPECT_STREQ(item(a.json.get(), "field")->valuestring, c.field) << c.query;
    }
    // 3600 is the largest value accepted, one below the refused 3601. Asking for more seconds than
    // exist is no error: the 10 records present come back.
    Answer edge = get("/status/history?seconds=3600");
    EXPECT_EQ(edge.code, 200);
    EXPECT_EQ(cJSON_GetArraySize(item(edge.json.get(), "records")), 10);
    EXPECT_EQ(cJSON_GetArraySize(item(get("/status/history?seconds=%31").json.get(), "records")), 1) << "escaped \"1\"";
}

// The daemon's own feed: the status step's snapshot, the tuned frequency and the active
// memory, with the record after a tune and after a memory load marked.
TEST_F(History, ATuneAndAMemoryLoadMarkTheirRecords)
{
    int64_t t = T0;
    // The order matters: the status step makes the snapshot that the history step then records.
    // One second per tick gives one record per tick.
    auto tick = [&] {
        t += 1000;
        clock_set_for_test(t);
        ASSERT_TRUE(status_step(now_ms()));
        history_step(now_ms());
    };
    auto call = [&](const char* method, const std::string& path, const std::string& body) {
        std::string out;
        rig.run(rig.curl_argv(method, path, &body, nullptr), &out);
        return parse_answer(out).code;
    };
    tick();
    ASSERT_EQ(call("PUT", "/memories/5", R"({"name":"PI6ATV"})"), 200);
    tick();
    ASSERT_EQ(call("POST", "/tuner/tune", R"({"rfMhz":1280})"), 200);
    tick();
    tick();
    ASSERT_EQ(call("POST", "/memories/5/load", "{}"), 204);
    tick();
    Answer a = get("/status/history?seconds=5");
    ASSERT_TRUE(a.json) << a.body;
    const cJSON* recs = item(a.json.get(), "records");
    ASSERT_EQ(cJSON_GetArraySize(recs), 5);
    struct Want {
        bool mark;
        double rf_mhz;
        int memory;
    };
    // One entry per tick. Storing memory 5 makes it active without a mark; the tune to 1280 marks
    // only the first record after it; loading memory 5 returns to the stored 1252 and marks again.
    const Want want[] = {{false, 1252, 0}, {false, 1252, 5}, {true, 1280, 5}, {false, 1280, 5}, {true, 1252, 5}};
    int k = 0;
    for (const cJSON* rec = recs->child; rec; rec = rec->next, k++) {
        EXPECT_EQ(cJSON_IsTrue(item(rec, "mark")), want[k].mark) << k;
        EXPECT_NEAR(item(rec, "rfMhz")->valuedouble, want[k].rf_mhz, 0.01) << k;
        if (want[k].memory)
            EXPECT_EQ(item(rec, "memory")->valueint, want[k].memory) << k;
        else
            EXPECT_TRUE(cJSON_IsNull(item(rec, "memory"))) << k;
    }
}

} // namespace
