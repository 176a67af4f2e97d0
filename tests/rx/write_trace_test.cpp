// The hardware write traces of the receiver: each scenario runs the daemon's own operations
// on the simulated board, in-process and on the test clock, with no worker thread started,
// and records every register and IIO attribute write in order. The traces are kept in
// tests/rx/golden/traces/ and must stay identical through a refactoring of src/rx;
// tools/regen-rx-traces rewrites them after a change that is meant to alter one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/mem.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "hw/regmap.h"
#include "rx/lnb.h"
#include "rx/receiver.h"
#include "rx/search.h"
#include "rx/supervisor.h"
#include "rx/tune.h"
#include "rx/weak_search.h"
#include "support/test_support.h"
#include "web/action.h"

namespace {

const std::string TRACES = std::string(RUZO_SOURCE_DIR) + "/tests/rx/golden/traces/";
constexpr int64_t START_MS = 1000000;
constexpr int64_t PASS_MS = 2; // the main loop's socket poll

// One daemon on the simulated board: start-up as daemon_main does it with the bank,
// then main-loop passes of the board and the supervisor, 2 ms apart on the test clock.
class Rig {
public:
    Rig()
    {
        // The simulated board as it is, without a test's C/N or noise override.
        unsetenv("NEP_CN27");
        unsetenv("NEP_NZ");
        reset_all_modules_for_test();
        clock_set_for_test(t);
        cfg_set_data_dir(data.path());
        ok = board_open(fake.path().c_str()) == 0;
        bank_set_present(true);
        cfg_load();
        mem_load();
    }
    ~Rig()
    {
        board_trace_take_for_test();
        reset_all_modules_for_test();
        clock_clear_for_test();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The rest of start-up: volumes, the full receiver configuration, the LNB line.
    void start()
    {
        cfg_set_num("vol_nc", 0);
        cfg_set_num("vol_fm", 0);
        receiver_apply_all();
        lnb_log();
    }
    void pass()
    {
        t += PASS_MS;
        clock_set_for_test(t);
        if (with_board)
            board_tick(t);
        supervisor_tick(t);
    }
    void run(int64_t ms)
    {
        for (int64_t n = ms / PASS_MS; n > 0; n--)
            pass();
    }
    // Passes until cond holds, at most ms; whether it held.
    bool run_until(int64_t ms, const std::function<bool()>& cond)
    {
        for (int64_t n = ms / PASS_MS; n > 0; n--) {
            pass();
            if (cond())
                return true;
        }
        return false;
    }
    // Stores a validated value as the settings store does, and applies it as a page "set" does.
    static bool store(const char* key, const char* json)
    {
        JsonPtr v(cJSON_Parse(json));
        JsonPtr clean = v ? cfg_validate(key, v.get()) : nullptr;
        if (!clean)
            return false;
        JsonPtr obj(cJSON_CreateObject());
        cJSON_AddItemToObject(obj.get(), key, clean.release());
        cfg_merge(obj.get());
        return true;
    }
    static bool change(const char* key, const char* json)
    {
        if (!store(key, json))
            return false;
        cfg_apply(key);
        return true;
    }
    void trace() { board_trace_start_for_test(); }

    bool ok = false;
    bool with_board = true;
    int64_t t = START_MS;
    TempDir fake, data;
};

// The weak search's view of the regulator: valid statistics without lock, a flat score.
void flat_regulator()
{
    weak_search_set_regulator_for_test({[](double* q) {
                                            *q = 0;
                                            return true;
                                        },
                                        [](bool) {}, [] {}, [] { return 3.0; }});
}

struct Scenario {
    const char* name;
    // Runs on a started rig unless it starts the rig itself; false when a step it needs failed.
    std::function<bool(Rig&)> run;
    bool starts_itself = false;
};

bool tuned_then(Rig& r, double mhz, const std::function<bool(Rig&)>& then)
{
    if (action_tune_rf(std::nullopt, mhz) != 0)
        return false;
    r.run(100);
    r.trace();
    return then(r);
}

bool search_to_end(Rig& r, int64_t limit_ms) { return r.run_until(limit_ms, [] { return !tuner_searching(); }); }

const Scenario SCENARIOS[] = {
    {"startup",
     [](Rig& r) {
         r.trace();
         r.start();
         r.run(100);
         return true;
     },
     true},
    {"tune",
     [](Rig& r) {
         r.trace();
         bool ok = action_tune_rf(std::nullopt, 1280) == 0;
         r.run(200);
         return ok;
     }},
    {"tune_far_seek_filter",
     [](Rig& r) {
         // 28 MHz from the last tune: the seek filter comes on and, past its deadline, a find.
         Rig::store("find_auto", "true");
         r.trace();
         bool ok = action_tune_rf(std::nullopt, 1280) == 0;
         r.run(2000);
         return ok;
     }},
    {"step",
     [](Rig& r) {
         r.trace();
         bool ok = action_step(8) == 0 && action_step(-0.5) == 0;
         r.run(200);
         return ok;
     }},
    {"fine_tune",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("fijn", "500") && Rig::change("fijn", "-1025");
         r.run(200);
         return ok;
     }},
    {"am_switch",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("mod", R"("am")");
         r.run(500);
         return ok;
     }},
    {"fm_switch",
     [](Rig& r) {
         if (!Rig::change("mod", R"("am")"))
             return false;
         r.run(500);
         r.trace();
         bool ok = Rig::change("mod", R"("fm")");
         r.run(500);
         return ok;
     }},
    {"filter",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("filter", R"("8")") && Rig::change("auto", "false");
         r.run(200);
         return ok;
     }},
    {"seek_up_station",
     [](Rig& r) {
         return tuned_then(r, 1240, [](Rig& r) {
             action_seek(true);
             bool ok = search_to_end(r, 60000);
             r.run(200);
             return ok && std::fabs(cfg_num("f") - 1252) < 0.1;
         });
     }},
    {"seek_down_station",
     [](Rig& r) {
         return tuned_then(r, 1290, [](Rig& r) {
             action_seek(false);
             bool ok = search_to_end(r, 60000);
             r.run(200);
             return ok && std::fabs(cfg_num("f") - 1280) < 0.1;
         });
     }},
    {"seek_up_none",
     [](Rig& r) {
         return tuned_then(r, 3790, [](Rig& r) {
             action_seek(true);
             bool ok = search_to_end(r, 120000);
             r.run(200);
             return ok && cfg_num("f") == 3790;
         });
     }},
    {"seek_down_none",
     [](Rig& r) {
         return tuned_then(r, 340, [](Rig& r) {
             action_seek(false);
             bool ok = search_to_end(r, 120000);
             r.run(200);
             return ok && cfg_num("f") == 340;
         });
     }},
    {"find",
     [](Rig& r) {
         return tuned_then(r, 1251, [](Rig& r) {
             action_find();
             bool ok = search_to_end(r, 60000);
             r.run(200);
             return ok;
         });
     }},
    {"find_none",
     [](Rig& r) {
         return tuned_then(r, 1600, [](Rig& r) {
             action_find();
             bool ok = search_to_end(r, 60000);
             r.run(200);
             return ok;
         });
     }},
    {"am_seek",
     [](Rig& r) {
         if (!Rig::change("mod", R"("am")"))
             return false;
         return tuned_then(r, 1240, [](Rig& r) {
             action_seek(true);
             bool ok = search_to_end(r, 120000);
             r.run(200);
             return ok;
         });
     }},
    {"weak_search",
     [](Rig& r) {
         // The FPGA reports the 4 MHz filter and no lock: the sweep runs to its end.
         r.with_board = false;
         flat_regulator();
         bool ok = Rig::change("afc", "false") && Rig::change("find_auto", "true");
         reg_write(reg::ST_LOCK, 3u << 14);
         LogCapture log;
         r.trace();
         ok = ok && r.run_until(300000, [&] { return log.contains("Weak-signal search: no sync found"); });
         r.run(200);
         return ok;
     }},
    {"nosync_find",
     [](Rig& r) {
         // Filter code 1 (27 MHz), C/N 9 dB and no sync: the supervisor's find after 3 s.
         r.with_board = false;
         if (!Rig::store("find_auto", "true"))
             return false;
         reg_write(reg::ST_LOCK, 1u << 27);
         reg_write(reg::ST_CN, reg::ST_CN_VALID | 9u << 24);
         r.trace();
         bool ok = r.run_until(4000, [] { return search_fm_running(); });
         r.run(1000);
         return ok;
     }},
    {"afc",
     [](Rig& r) {
         return tuned_then(r, 1252.6, [](Rig& r) {
             bool ok = Rig::change("afc", "true");
             r.run(5000);
             return ok;
         });
     }},
    {"memory_load",
     [](Rig& r) {
         bool ok = Rig::change("mod", R"("am")") && Rig::change("filter", R"("16")") &&
                   action_tune_rf(std::nullopt, 1280) == 0 && action_mem_save(3, "drie") == 0 &&
                   Rig::change("mod", R"("fm")") && action_tune_rf(std::nullopt, 1500) == 0;
         r.run(100);
         r.trace();
         ok = ok && action_mem_load(3) == 0;
         r.run(500);
         return ok;
     }},
    {"lnb_change",
     [](Rig& r) {
         bool ok = Rig::change("lnbs", R"([{"id":4,"naam":"Ku","lo":9750,"boven":true}])");
         r.trace();
         ok = ok && Rig::change("lnb", "4");
         r.run(200);
         ok = ok && action_tune_rf(std::nullopt, 8470) == 0; // the SDR at 1280 MHz, below the LO
         r.run(200);
         return ok;
     }},
    {"rf_input",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("rf_in", "2");
         r.run(200);
         return ok;
     }},
    {"defaults",
     [](Rig& r) {
         bool ok = Rig::change("mod", R"("am")") && Rig::change("gain", "12") && Rig::change("rx_swap", "true");
         r.run(100);
         r.trace();
         action_defaults();
         r.run(200);
         return ok;
     }},
    {"restore",
     [](Rig& r) {
         JsonPtr backup(cJSON_Parse(R"({"cfg": {"f": 1280, "fijn": 250, "filter": "18", "mod": "fm", "snd": "fm",
                                               "gain": 20, "inv": true, "dac_tnr": "licht"},
                                       "mems": [{"naam": "een", "f": 1252, "mod": "fm"}]})"));
         if (!backup)
             return false;
         r.trace();
         action_restore(backup.get());
         r.run(200);
         return true;
     }},
    {"dac_width",
     [](Rig& r) {
         r.trace();
         dac_type_set(8);
         r.run(20);
         dac_type_set(10);
         r.run(20);
         return true;
     }},
    {"noise_reduction",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("dac_tnr", R"("uit")") && Rig::change("dac_tnr", R"("sterk")") &&
                   Rig::change("dac_tnr_split", "true");
         r.run(200);
         return ok;
     }},
    {"sound_source",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("snd", R"("nicam")") && Rig::change("snd", R"("fm")") && Rig::change("nc585", "true");
         r.run(200);
         return ok;
     }},
    {"ad936x_fir",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("ad_fir_off", "false") && Rig::change("filter", R"("12")");
         r.run(200);
         return ok;
     }},
    {"gain_and_agc",
     [](Rig& r) {
         r.trace();
         bool ok = Rig::change("agc", R"("manual")") && Rig::change("gain", "40");
         r.run(200);
         return ok;
     }},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The trace of one scenario on a fresh daemon state.
std::string scenario_trace(const Scenario& s)
{
    Rig r;
    EXPECT_TRUE(r.ok);
    if (!s.starts_itself) {
        r.start();
        r.run(100);
    }
    EXPECT_TRUE(s.run(r)) << s.name << ": an operation of the scenario failed";
    return board_trace_take_for_test();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first differing line with a few lines of both sides, for the failure message.
std::string first_difference(const std::string& want, const std::string& got)
{
    std::vector<std::string> a = lines_of(want), b = lines_of(got);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    std::ostringstream out;
    out << "first difference at line " << i + 1 << " (kept " << a.size() << " lines, now " << b.size() << ")\n";
    for (size_t k = i; k < i + 5 && (k < a.size() || k < b.size()); k++)
        out << "  " << k + 1 << " kept: " << (k < a.size() ? a[k] : "(end)") << "\n"
            << "  " << k + 1 << " now:  " << (k < b.size() ? b[k] : "(end)") << "\n";
    return out.str();
}

// The recorder itself: off until started, only the starting thread, no FPGA status writes.
TEST(BoardTrace, KeepsOnlyTheStartingThreadsWritesWhileStarted)
{
    Rig r;
    ASSERT_TRUE(r.ok);
    reg_write(reg::NCO, 1);
    r.trace();
    reg_write(reg::NCO, 0x1234);
    std::thread([] { reg_write(reg::NCO, 2); }).join();
    board_tick(r.t += 40); // the simulated FPGA publishes its status registers
    iio_write_attr("ensm_mode", "fdd");
    EXPECT_EQ(board_trace_take_for_test(), "reg 108 0x00001234\niio ensm_mode fdd\n");
    reg_write(reg::NCO, 3);
    EXPECT_EQ(board_trace_take_for_test(), "");
}

class RxWriteTrace : public ::testing::TestWithParam<Scenario> {};

TEST_P(RxWriteTrace, MatchesItsKeptTrace)
{
    const Scenario& s = GetParam();
    const std::string first = scenario_trace(s);
    const std::string second = scenario_trace(s);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first, second) << "the scenario is not deterministic: " << first_difference(first, second);

    const std::string path = TRACES + s.name + ".txt";
    if (const char* out = getenv("RUZO_RX_TRACE_OUT")) { // set by tools/regen-rx-traces
        std::ofstream f(std::string(out) + "/" + s.name + ".txt", std::ios::binary);
        f << first;
        ASSERT_TRUE(f.good());
        return;
    }
    ASSERT_TRUE(file_exists(path)) << path << " is missing: run tools/regen-rx-traces";
    const std::string kept = read_file(path);
    EXPECT_TRUE(kept == first) << s.name << ": the hardware writes changed; " << first_difference(kept, first)
                               << "a change meant to alter them: tools/regen-rx-traces, then review the diff";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RxWriteTrace, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

} // namespace
