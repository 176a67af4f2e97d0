// One REST request to a test daemon on 127.0.0.1 through curl: the status code, the body
// and, when the body parses, its JSON.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/test_support.h"

struct RestAnswer {
    int code = 0;
    std::string body;
    JsonPtr json;
};

inline RestAnswer rest_curl(int port, const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& key = "")
{
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                                  "http://127.0.0.1:" + std::to_string(port) + "/api/v1" + path};
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    if (!key.empty())
        argv.insert(argv.end(), {"-H", "X-API-Key: " + key});
    std::string out;
    run_process(argv, &out, nullptr);
    RestAnswer a;
    size_t nl = out.rfind('\n');
    if (nl != std::string::npos) {
        a.body = out.substr(0, nl);
        a.code = atoi(out.c_str() + nl + 1);
        a.json.reset(cJSON_Parse(a.body.c_str()));
    }
    return a;
}
