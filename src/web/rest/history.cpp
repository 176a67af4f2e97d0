// The signal history under "/status/history?seconds=N": the last N seconds of records,
// as JSON, or as CSV for "Accept: text/csv" or "?format=csv".
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "web/history.h"
#include "web/http.h"
#include "web/rest/routes.h"

namespace {

constexpr int DEFAULT_SECONDS = 600;
// These two sizes only set the initial reservation; a longer record would make the string grow,
// not cut it off.
constexpr size_t JSON_RECORD_BYTES = 160; // a record at its longest, with room
constexpr size_t CSV_RECORD_BYTES = 90;

// "seconds": digits only, 1 .. 3600; nothing for anything else.
std::optional<int> seconds_of(const std::string& text)
{
    // At most four characters keeps v at 9999 or below, so the sum cannot overflow. Leading zeros
    // count: "0060" gives 60, "00600" is refused.
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    int v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > HISTORY_RECORDS)
        return std::nullopt;
    return v;
}

// Ignores ASCII case by setting bit 0x20, so 'T' (0x54) equals 't' (0x74). Pairs such as '@' and
// '`' also become equal, so this is no general text comparison.
bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// Returns a view into the caller's characters, which must outlive it; a string of blanks gives an
// empty view.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether the Accept list names text/csv, not refused with q=0.
bool accepts_csv(std::string_view head)
{
    std::optional<std::string> accept = web_header(head, "Accept");
    if (!accept)
        return false;
    // The views below point into accept, which therefore has to stay alive for the whole loop.
    std::string_view list(*accept);
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        size_t semi = item.find(';');
        if (!iequal(trim(item.substr(0, semi)), "text/csv"))
            continue;
        bool refused = false;
        // Walks the parameters after the first semicolon. For "text/csv; q=0.0" the trimmed
        // parameter is "q=0.0", strtod gives 0 and the item is refused; a value strtod cannot read
        // also gives 0.
        for (std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
             !params.empty();) {
            size_t next = params.find(';');
            std::string_view p = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
            if (p.size() >= 2 && (p[0] | 0x20) == 'q' && p[1] == '=')
                refused = std::strtod(std::string(p.substr(2)).c_str(), nullptr) <= 0;
        }
        // A refused item does not end the search; a later text/csv in the list can still be
        // accepted.
        if (!refused)
            return true;
    }
    return false;
}

// A figure with prec decimals, or null_text when it was not measured.
void put_number(std::string& out, double v, int prec, const char* null_text)
{
    // JSON has no NaN or infinity, and printf would write them as words, so the caller's
    // substitute goes out instead.
    if (!std::isfinite(v)) {
        out += null_text;
        return;
    }
    char t[48];
    int n = std::snprintf(t, sizeof t, "%.*f", prec, v);
    out.append(t, size_t(n > 0 ? n : 0));
}

void put_int(std::string& out, int64_t v)
{
    char t[24];
    int n = std::snprintf(t, sizeof t, "%" PRId64, v);
    out.append(t, size_t(n > 0 ? n : 0));
}

// Turns the "no sync" marker into NAN, so that put_number writes it like any other missing figure.
double sync_of(const HistoryRecord& r) { return r.sync_pct == HISTORY_NO_SYNC ? NAN : r.sync_pct; }

// The figures with the precision the status message gives them.
void put_json(std::string& out, const HistoryRecord& r, int64_t t)
{
    out += "{\"t\":";
    put_int(out, t);
    out += ",\"levelDbuv\":";
    put_number(out, r.level_dbuv, 2, "null");
    out += ",\"cnDb\":";
    put_number(out, r.cn_db, 0, "null");
    out += ",\"snDb\":";
    put_number(out, r.sn_db, 1, "null");
    out += ",\"syncQuality\":";
    put_number(out, sync_of(r), 0, "null");
    out += r.locked ? ",\"lock\":true" : ",\"lock\":false";
    out += ",\"rfMhz\":";
    put_number(out, r.rf_mhz, 6, "null");
    out += ",\"memory\":";
    // Memory number 0 means that no memory belongs to the record; it becomes null here and an
    // empty field in put_csv.
    if (r.memory)
        put_int(out, r.memory);
    else
        out += "null";
    out += r.mark ? ",\"mark\":true}" : ",\"mark\":false}";
}

// Writes one row with the precisions of put_json but empty fields for missing figures. The order
// of the nine fields must match the header line in rest_get_status_history.
void put_csv(std::string& out, const HistoryRecord& r, int64_t t)
{
    time_t tt = time_t(t);
    tm utc{};
    char when[32] = "";
    // If the time cannot be converted, when stays empty and the row keeps its column count.
    if (gmtime_r(&tt, &utc))
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    out += when;
    out += ',';
    put_number(out, r.level_dbuv, 2, "");
    out += ',';
    put_number(out, r.cn_db, 0, "");
    out += ',';
    put_number(out, r.sn_db, 1, "");
    out += ',';
    put_number(out, sync_of(r), 0, "");
    out += r.locked ? ",1," : ",0,";
    put_number(out, r.rf_mhz, 6, "");
    out += ',';
    if (r.memory)
        put_int(out, r.memory);
    out += r.mark ? ",1\r\n" : ",0\r\n";
}

} // namespace

void rest_get_status_history(const RestRequest& r)
{
    int seconds = DEFAULT_SECONDS;
    if (std::optional<std::string> text = web_query_param(r.query, "seconds")) {
        std::optional<int> v = seconds_of(*text);
        if (!v) {
            rest_respond_error(r.c, 400, "out_of_range", "seconds: 1 .. 3600", "seconds");
            return;
        }
        seconds = *v;
    }
    bool csv = accepts_csv(r.head);
    // An explicit format wins over the Accept header in both directions: "format=json" gives JSON
    // even to a client that accepts text/csv.
    if (std::optional<std::string> format = web_query_param(r.query, "format")) {
        if (*format != "csv" && *format != "json") {
            rest_respond_error(r.c, 400, "bad_value", "format: json or csv", "format");
            return;
        }
        csv = *format == "csv";
    }

    // Both clocks are read once, so every record in the answer is converted to Unix time against
    // the same pair.
    int64_t now = now_ms(), wall = wall_clock_ms();
    // With no records the answer is still 200: the CSV header alone, or an empty "records" array.
    int n = history_count(seconds, now);
    std::string out;
    if (csv) {
        out.reserve(64 + size_t(n) * CSV_RECORD_BYTES);
        out += "time,level_dbuv,cn_db,sn_db,sync_quality,lock,rf_mhz,memory,mark\r\n";
        // back counts away from the newest record, so running it down puts the oldest first: for n
        // = 3 the order is 2, 1, 0.
        for (int back = n - 1; back >= 0; back--) {
            const HistoryRecord& rec = history_newest(back);
            put_csv(out, rec, history_unix_s(rec, now, wall));
        }
        web_respond(r.c, 200, "text/csv; charset=utf-8", out.data(), out.size());
        return;
    }
    out.reserve(32 + size_t(n) * JSON_RECORD_BYTES);
    out += "{\"intervalS\":1,\"records\":[";
    for (int back = n - 1; back >= 0; back--) {
        const HistoryRecord& rec = history_newest(back);
        // The first record written has back equal to n - 1; each later one gets a comma in front,
        // so none trails at the end.
        if (back != n - 1)
            out += ',';
        put_json(out, rec, history_unix_s(rec, now, wall));
    }
    out += "]}";
    web_respond(r.c, 200, "application/json", out.data(), out.size());
}
