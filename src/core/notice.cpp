// User notices: one short English sentence to syslog, to every web page and to every
// REST WebSocket client that subscribed to notices.
#include "core/notice.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/utf8.h"

namespace {
NoticeSink sink = nullptr;
}

void notice_set_sink(NoticeSink to) { sink = to; }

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

    if (sink)
        sink(bad, text);
}

const char* number_nl(int decimals, double x)
{
    static char ring[8][40];
    static int next = 0;
    char* out = ring[next];
    next = (next + 1) % 8;
    if (decimals < 0)
        decimals = 0;
    if (decimals > 9)
        decimals = 9;
    char plain[400];
    int n = snprintf(plain, sizeof plain, "%.*f", decimals, std::fabs(x));
    if (!std::isfinite(x) || n < 0 || size_t(n) >= sizeof plain) {
        snprintf(out, 40, "%s", std::isnan(x) ? "?" : (x < 0 ? "-∞" : "∞"));
        return out;
    }
    std::string_view p(plain, size_t(n));
    size_t dot = p.find('.');
    std::string_view whole = p.substr(0, dot);
    std::string text;
    for (size_t i = 0; i < whole.size(); i++) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            text += '.';
        text += whole[i];
    }
    if (dot != std::string_view::npos)
        text += "," + std::string(p.substr(dot + 1));
    bool all_zero = text.find_first_not_of("0.,") == std::string::npos;
    if (x < 0 && !all_zero)
        text = "-" + text;
    if (text.size() >= 40) {
        // Absurd magnitudes: keep the notice readable in scientific form.
        char sci[40];
        snprintf(sci, sizeof sci, "%.3e", x);
        for (char* q = sci; *q; q++)
            if (*q == '.')
                *q = ',';
        text = sci;
    }
    snprintf(out, 40, "%s", text.c_str());
    return out;
}
