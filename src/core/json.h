// Ownership of cJSON trees: every parsed or built document lives in a JsonPtr.
#pragma once
#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>
#include <string>

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Unformatted text of a tree ("" when printing fails).
inline std::string json_print(const cJSON* j)
{
    char* s = cJSON_PrintUnformatted(j);
    if (!s)
        return {};
    std::string out(s);
    cJSON_free(s);
    return out;
}
