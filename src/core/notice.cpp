// User notices: one short English sentence to syslog, to every web page and to every
// REST WebSocket client that subscribed to notices.
#include "core/notice.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/json.h"
#include "core/log.h"
#include "web/utf8.h"
#include "web/ws.h"

void notice(bool bad, const char* fmt, ...)
{
    char text[300];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // A cut inside a multi-byte character would leave an invalid tail.
    text[utf8_cut(text, strlen(text), sizeof text - 1)] = '\0';
    if (bad)
        log_warn("%s", text);
    else
        log_info("%s", text);

    if (ws_channel_count(1u << WS_CH_NOTICES) > 0) {
        JsonPtr data(cJSON_CreateObject());
        cJSON_AddStringToObject(data.get(), "text", text);
        cJSON_AddBoolToObject(data.get(), "bad", bad);
        ws_publish(WS_CH_NOTICES, json_print(data.get()), false);
    }
    JsonPtr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "t", "note");
    cJSON_AddStringToObject(msg.get(), "txt", text);
    cJSON_AddBoolToObject(msg.get(), "bad", bad);
    ws_broadcast(json_print(msg.get()), false);
}
