// The two user OSD lines: templates whose placeholders in braces name values of the
// REST status object or of a settings section, expanded into short printable lines.
#include "web/osd_text.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "core/cfg.h"
#include "web/rest.h"
#include "web/web_keys.h"

namespace {

struct Expansion {
    std::string lines[2];
    int64_t next_ms = 0;
    std::string templates[2];
    uint64_t templates_at = 0; // settings generation the templates were read at, 0 = not read
};
Expansion expansion;

// Text longer than this is no placeholder: expand_one copies its "{" as an ordinary character and
// goes on with the next one.
constexpr size_t MAX_INSIDE = 254;    // characters between "{" and "}"
constexpr size_t MAX_VALUE = 127;     // one formatted value or mapped text
constexpr size_t MAX_SECTION = 23;    // the first path component naming a section
constexpr size_t MAX_COMPONENT = 63;
constexpr int MAX_DECIMALS = 6;

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The roots of one expansion call, each fetched on first use.
class Roots {
public:
    // Keeps a reference, so the sources must outlive this object. The pointers it hands out are
    // owned here and end with it.
    explicit Roots(const OsdSources& s) : sources_(s) {}
    const cJSON* status()
    {
        // The flag is separate from the pointer so that a nullptr result is remembered too and the
        // source is not asked again.
        if (!status_done_) {
            status_done_ = true;
            if (sources_.status)
                status_ = sources_.status();
        }
        return status_.get();
    }
    const cJSON* section(const std::string& name)
    {
        auto it = sections_.find(name);
        if (it == sections_.end())
            it = sections_.emplace(name, sources_.section ? sources_.section(name) : nullptr).first;
        return it->second.get();
    }

private:
    const OsdSources& sources_;
    bool status_done_ = false;
    JsonPtr status_;
    std::map<std::string, JsonPtr> sections_;
};

// Walks a dotted path from root; nullptr when a component does not resolve.
const cJSON* walk(const cJSON* root, std::string_view path)
{
    const cJSON* at = root;
    // An empty path means the root itself; this is how a bare section name yields the whole
    // section.
    if (path.empty())
        return at;
    for (;;) {
        size_t dot = path.find('.');
        std::string comp(path.substr(0, dot));
        if (!at || comp.empty() || comp.size() > MAX_COMPONENT)
            return nullptr;
        if (cJSON_IsArray(at)) {
            // At most nine digits keep atoi within int. An index past the end gives nullptr, which
            // counts as unresolved.
            if (comp.find_first_not_of("0123456789") != std::string::npos || comp.size() > 9)
                return nullptr;
            at = cJSON_GetArrayItem(at, atoi(comp.c_str()));
        } else if (cJSON_IsObject(at)) {
            at = cJSON_GetObjectItemCaseSensitive(at, comp.c_str());
        } else {
            return nullptr;
        }
        if (dot == std::string_view::npos)
            return at;
        path.remove_prefix(dot + 1);
    }
}

// The status object is asked first; a path it cannot resolve whose first component names a
// settings section is looked up there. "lnb", "preview", "vban" and "stream" name both a
// status member and a section, and neither pair shares a member name, so both stay reachable.
const cJSON* resolve(Roots& roots, std::string_view path)
{
    // For "lnb.lnbs.0.name" the status object has "lnb" but no "lnbs" in it, so this walk fails
    // and the "lnb" section is walked with "lnbs.0.name" instead.
    if (const cJSON* v = walk(roots.status(), path))
        return v;
    size_t dot = path.find('.');
    std::string first(path.substr(0, dot));
    if (first.size() > MAX_SECTION || !rest_is_section(first))
        return nullptr;
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty())
        return nullptr; // "tuner." names nothing
    return walk(roots.section(first), rest);
}

std::string fixed(double v, int decimals)
{
    // The largest double with six decimals takes 316 characters plus a sign, so it fits.
    char buf[400];
    int n = snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s(buf, n < 0 ? 0 : std::min(size_t(n), sizeof buf - 1));
    // A value that rounds to zero shows no sign.
    if (!s.empty() && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos)
        s.erase(0, 1);
    return s;
}

std::string printable_copy(const char* s)
{
    std::string out;
    for (; *s && out.size() < MAX_VALUE; s++)
        out += printable(static_cast<unsigned char>(*s)) ? *s : ' ';
    return out;
}

std::string format_value(const cJSON* v, std::optional<int> decimals)
{
    if (cJSON_IsNumber(v)) {
        if (decimals)
            return fixed(v->valuedouble, *decimals);
        return json_print(v);
    }
    if (cJSON_IsString(v)) {
        const char* s = v->valuestring;
        // A string is rounded only when strtod consumes all of it: "12.34" with one decimal gives
        // "12.3", while "12 dB" stays text.
        if (decimals && *s) {
            char* end = nullptr;
            double d = strtod(s, &end);
            if (end != s && *end == '\0')
                return fixed(d, *decimals);
        }
        return printable_copy(s);
    }
    return json_print(v);
}

// Mapping alternatives "from=to|from=to…": the first whose from equals value replaces it.
void apply_mapping(std::string& value, std::string_view mapping)
{
    for (;;) {
        size_t bar = mapping.find('|');
        std::string_view alt = mapping.substr(0, bar);
        size_t eq = alt.find('=');
        // With "true=ON|false=OFF" the value "false" passes the first alternative and becomes
        // "OFF". An alternative without "=" is skipped, and a value that matches none stays as it
        // is.
        if (eq != std::string_view::npos && alt.substr(0, eq) == value) {
            value = std::string(alt.substr(eq + 1, MAX_VALUE));
            return;
        }
        if (bar == std::string_view::npos)
            return;
        mapping.remove_prefix(bar + 1);
    }
}

std::string placeholder(Roots& roots, std::string_view inside)
{
    std::optional<std::string_view> mapping;
    // The mapping is split off first, so that a colon inside its texts is not taken for the start
    // of the decimals.
    if (size_t bar = inside.find('|'); bar != std::string_view::npos) {
        mapping = inside.substr(bar + 1);
        inside = inside.substr(0, bar);
    }
    std::optional<int> decimals;
    if (size_t colon = inside.find(':'); colon != std::string_view::npos) {
        std::string num(inside.substr(colon + 1));
        // Without digits strtol gives 0, and the result is held to 0 .. 6: ":9" asks for six
        // decimals.
        long d = strtol(num.c_str(), nullptr, 10);
        decimals = int(d < 0 ? 0 : d > MAX_DECIMALS ? MAX_DECIMALS : d);
        inside = inside.substr(0, colon);
    }
    size_t b = inside.find_first_not_of(' ');
    size_t e = inside.find_last_not_of(' ');
    std::string_view path = b == std::string_view::npos ? std::string_view() : inside.substr(b, e - b + 1);

    std::string value = "?";
    if (const cJSON* v = resolve(roots, path))
        value = format_value(v, decimals);
    // Cut before the mapping, which thus compares the formatted text and not the raw value. An
    // unresolved path can be mapped as well, with "?=none".
    if (value.size() > MAX_VALUE)
        value.resize(MAX_VALUE);
    if (mapping)
        apply_mapping(value, *mapping);
    return value;
}

// "SNR {cnrDb:1} dB" with cnrDb 12.34 becomes "SNR 12.3 dB". Unprintable template characters are
// dropped, whereas those in a string value have already become blanks.
std::string expand_one(Roots& roots, const std::string& tmpl, size_t max_len)
{
    std::string out;
    size_t i = 0;
    auto append = [&](unsigned char c) {
        if (printable(c) && out.size() < max_len)
            out += char(c);
    };
    while (i < tmpl.size() && out.size() < max_len) {
        if (tmpl[i] == '{') {
            size_t close = tmpl.find('}', i + 1);
            if (close != std::string::npos && close - i - 1 <= MAX_INSIDE) {
                std::string value = placeholder(roots, std::string_view(tmpl).substr(i + 1, close - i - 1));
                // The value is appended character by character and not scanned again, so a brace
                // in it starts no placeholder.
                for (char c : value)
                    append(static_cast<unsigned char>(c));
                i = close + 1;
                continue;
            }
        }
        append(static_cast<unsigned char>(tmpl[i]));
        i++;
    }
    return out;
}

} // namespace

void osd_expand_from(const OsdSources& sources, const std::string* templates, std::string* out, int count,
                     size_t max_len)
{
    // One Roots for all templates, so lines expanded together show values of the same moment.
    Roots roots(sources);
    for (int i = 0; i < count; i++)
        out[i] = expand_one(roots, templates[i], max_len);
}

void osd_expand(const std::string* templates, std::string* out, int count, size_t max_len)
{
    OsdSources live{rest_status_object, rest_section_object};
    osd_expand_from(live, templates, out, count, max_len);
}

void osd_text_step(int64_t now, size_t max_len)
{
    // The templates change only with the settings.
    const uint64_t gen = cfg_generation();
    if (now < expansion.next_ms && gen == expansion.templates_at)
        return;
    expansion.templates_at = gen;
    std::string t1 = cfg_str(KEY_OSD_U1_TXT);
    std::string t2 = cfg_str(KEY_OSD_U2_TXT);
    if (now < expansion.next_ms && t1 == expansion.templates[0] && t2 == expansion.templates[1])
        return;
    expansion.next_ms = now + 1000;
    expansion.templates[0] = t1;
    expansion.templates[1] = t2;
    osd_expand(expansion.templates, expansion.lines, 2, max_len);
}

void osd_set_expanded(const std::string& line1, const std::string& line2)
{
    expansion.lines[0] = line1;
    expansion.lines[1] = line2;
}

const std::string& osd_expanded(int line) { return expansion.lines[line == 1 ? 1 : 0]; }

void osd_text_reset_for_test() { expansion = Expansion{}; }
