// The REST channels and the picture resources: the publishing step of the channels, the
// spectrum, the scope selection and the wait for a preview snapshot.
#include <optional>
#include <string>

#include "core/clock.h"
#include "picture/capture.h"
#include "picture/iq_spectrum.h"
#include "web/action.h"
#include "web/http.h"
#include "web/rest.h"
#include "web/rest/routes.h"
#include "web/ws.h"

namespace {

// Compared with a strict greater-than: a wait begun at 5000 ms still holds at 7000 and ends with
// 503 on the first pass from 7001.
constexpr int64_t SNAPSHOT_WAIT_MS = 2000;
constexpr int64_t SETTINGS_PERIOD_MS = 100;
constexpr int64_t SLOW_PERIOD_MS = 500;
// Tested only inside the 500 ms slow tick, so the real spacing is this period rounded up to the
// next tick.
constexpr int64_t SYSTEM_PERIOD_MS = 10000;

// Timers and last sent texts of rest_step. A deadline of 0 is due on the first pass; an empty
// optional means there is no earlier text to compare with.
struct Publishing {
    int64_t next_settings_ms = 0;
    int64_t next_slow_ms = 0;
    std::optional<std::string> memories, firmware;
    int64_t next_system_ms = 0;
};
Publishing pub;


// The single slot for a preview request: rest_get_preview fills it, and snapshot_step or on_close
// frees it by setting conn back to -1.
struct SnapshotWait {
    int conn = -1; // -1 = nobody waits
    int64_t since_ms = 0;
    RestSnapshotRequest request = snapshot_request;
    RestSnapshotTake take = snapshot_take;
};
SnapshotWait snap;

std::optional<std::string> settings_snapshot()
{
    JsonPtr s = rest_settings_object();
    return json_print(s.get());
}

std::optional<std::string> memories_snapshot()
{
    JsonPtr m = rest_memories_object();
    return json_print(m.get());
}

std::optional<std::string> firmware_snapshot()
{
    JsonPtr f = rest_firmware_object();
    return json_print(f.get());
}

std::optional<std::string> system_snapshot()
{
    // Moves the deadline shared with rest_step, so the periodic message does not follow right
    // behind this snapshot.
    pub.next_system_ms = now_ms() + SYSTEM_PERIOD_MS;
    JsonPtr s = rest_system_object();
    return json_print(s.get());
}

// Compares printed text, not objects. The first pass with a subscriber stores the text and sends
// nothing: with the texts A, A, B on three passes, only B is published.
void publish_if_changed(int channel, std::optional<std::string>& last, JsonPtr (*build)())
{
    if (!ws_subscribed(channel)) {
        // Forgetting the text here keeps a later subscriber from being measured against a state
        // from before the channel went idle.
        last.reset();
        return;
    }
    JsonPtr obj = build();
    std::string text = json_print(obj.get());
    if (last && *last != text)
        ws_publish(channel, text, false);
    last = std::move(text);
}

// Polls for the picture without blocking the main loop; the HTTP answer is sent from here, not
// from the request handler.
void snapshot_step(int64_t now)
{
    if (snap.conn < 0)
        return;
    size_t len = 0;
    const uint8_t* jpeg = snap.take(&len);
    if (jpeg && len > 0) {
        web_respond(snap.conn, 200, "image/jpeg", jpeg, len);
        snap.conn = -1;
    } else if (now - snap.since_ms > SNAPSHOT_WAIT_MS) {
        rest_respond_error(snap.conn, 503, "busy", "No picture");
        snap.conn = -1;
    }
}

// Frees the slot when the waiting client leaves. Otherwise the answer would go to a connection
// that is gone, and other preview requests would be refused until the timeout.
void on_close(int c, int)
{
    if (c == snap.conn)
        snap.conn = -1;
}

} // namespace

void rest_get_spectrum(const RestRequest& r)
{
    JsonPtr spectrum;
    std::optional<std::string> s;
    // Both the 200 and an object are needed; any other outcome becomes the 503 below, which asks
    // the client to try again.
    if (spectrum_rest_get(now_ms(), &spectrum) == 200 && spectrum)
        s = json_print(spectrum.get());
    if (!s) {
        rest_respond_error(r.c, 503, "busy", "Spectrum capture started, try again in a moment");
        return;
    }
    web_respond(r.c, 200, "application/json", s->data(), s->size());
}

// Checks all six members before applying anything, so a request with one wrong type leaves the
// selection as it was. Absent members pass the check.
void rest_put_scopes(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    // The order matters: the check below takes the first two as numbers and the other four as
    // booleans, by index.
    constexpr const char* NAMES[6] = {"line", "field", "lumaOnly", "vsync", "vectorscope", "flipped"};
    // A selection member of another type would be taken as 0 or false without a word.
    for (int i = 0; i < 6; i++) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(b, NAMES[i]);
        bool number = i < 2;
        if (v && (number ? !cJSON_IsNumber(v) : !cJSON_IsBool(v))) {
            rest_respond_wrong_type(r.c, NAMES[i]);
            return;
        }
    }
    action_scope_select(action_scope_selection(b, NAMES));
    rest_respond_empty(r.c, 204);
}

void rest_get_preview(const RestRequest& r)
{
    if (snap.conn >= 0) {
        rest_respond_error(r.c, 503, "busy", "Another snapshot is running");
        return;
    }
    // The slot is taken before the capture is asked, and the handler returns without an answer; a
    // later snapshot_step sends the picture or the 503.
    snap.conn = r.c;
    snap.since_ms = now_ms();
    snap.request();
}

void rest_step(int64_t now)
{
    if (now >= pub.next_settings_ms) {
        // Counted from now rather than from the old deadline, so a stalled loop does not cause a
        // burst of catch-up publications.
        pub.next_settings_ms = now + SETTINGS_PERIOD_MS;
        rest_publish_settings();
    }
    if (now >= pub.next_slow_ms) {
        pub.next_slow_ms = now + SLOW_PERIOD_MS;
        publish_if_changed(WS_CH_MEMORIES, pub.memories, rest_memories_object);
        publish_if_changed(WS_CH_FIRMWARE, pub.firmware, rest_firmware_object);
        if (ws_subscribed(WS_CH_SYSTEM) && now >= pub.next_system_ms) {
            pub.next_system_ms = now + SYSTEM_PERIOD_MS;
            JsonPtr s = rest_system_object();
            ws_publish(WS_CH_SYSTEM, json_print(s.get()), false);
        }
    }
    // The subscription is tested first, so ws_status_due is not called while nobody listens.
    if (ws_subscribed(WS_CH_STATUS) && ws_status_due()) {
        if (JsonPtr s = rest_status_object())
            ws_publish(WS_CH_STATUS, json_print(s.get()), true);
    }
    // Outside the timers above, so a finished picture is delivered on the next pass.
    snapshot_step(now);
}

void rest_start()
{
    web_set_rest_handler(rest_request);
    web_add_close_hook(on_close);
    ws_set_snapshot(WS_CH_SETTINGS, settings_snapshot);
    ws_set_snapshot(WS_CH_MEMORIES, memories_snapshot);
    ws_set_snapshot(WS_CH_FIRMWARE, firmware_snapshot);
    ws_set_snapshot(WS_CH_SYSTEM, system_snapshot);
}


void rest_set_snapshot_source_for_test(RestSnapshotRequest request, RestSnapshotTake take)
{
    snap.request = request ? request : snapshot_request;
    snap.take = take ? take : snapshot_take;
}

void rest_reset_for_test()
{
    // Fresh structs also bring back the real capture functions and drop a waiting connection
    // without answering it.
    pub = Publishing{};
    snap = SnapshotWait{};
    rest_settings_forget();
    rest_system_forget();
}
