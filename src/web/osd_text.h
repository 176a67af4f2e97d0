// The two user OSD lines: templates whose placeholders in braces name values of the
// REST status object or of a settings section, expanded into short printable lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"

// Where placeholders read from: the status object (nullptr before the first status
// message) and one settings section by name (nullptr for another name).
struct OsdSources {
    std::function<JsonPtr()> status;
    std::function<JsonPtr(const std::string& section)> section;
};

// Expands count templates into out, each at most max_len characters of 0x20..0x7E.
// The status object and each section are built at most once per call.
void osd_expand_from(const OsdSources& sources, const std::string* templates, std::string* out, int count,
                     size_t max_len);
// The same from the live REST status object and settings sections.
void osd_expand(const std::string* templates, std::string* out, int count, size_t max_len);

// Expands "osd_u1_txt" and "osd_u2_txt" into lines of at most max_len characters, at most
// once a second unless a template changed. Main loop.
void osd_text_step(int64_t now, size_t max_len);
// Stores the template expansions the OSD lines show.
void osd_set_expanded(const std::string& line1, const std::string& line2);
// The current expansion of template line 0 or 1.
const std::string& osd_expanded(int line);
// Forgets the expansions; for tests.
void osd_text_reset_for_test();
