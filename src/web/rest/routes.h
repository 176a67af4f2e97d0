// The REST API's route table and what its resource files share: the request as the
// routes see it, the answers in the API's JSON form, and the objects built per resource.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

struct RestRequest {
    int c = -1;
    std::string_view method;
    std::string_view path;       // after "/api/v1"
    const cJSON* body = nullptr; // parsed body, nullptr when absent or raw
    const uint8_t* raw = nullptr;
    size_t raw_len = 0;
    const char* key = nullptr;   // "X-API-Key", nullptr when absent
    int nr = 0;                  // "{nr}" of a memory path, 1..31
    const char* section = nullptr; // "{section}" of a settings path, one of REST_SECTIONS
    std::string_view query;      // after "?", "" without one
    std::string_view head;       // request line and headers, for a handler's own headers
};
using RestHandler = void (*)(const RestRequest& r);

// ---- answers (routes.cpp) ----
void rest_respond_json(int c, int code, const cJSON* obj);
void rest_respond_empty(int c, int code);
void rest_respond_error(int c, int code, const char* err, const std::string& message, const char* field = nullptr);
void rest_respond_section(int c, const char* section);
void rest_not_found(int c);
// 400 "bad_value" "Wrong type or unknown value" for a member present with the wrong JSON type.
void rest_respond_wrong_type(int c, const char* member);
// The body as an object; nullptr after answering 400 "Body must be a JSON object".
const cJSON* rest_need_object(const RestRequest& r);

// ---- handlers, by resource file ----
// status.cpp
void rest_get_status(const RestRequest& r);
// history.cpp
void rest_get_status_history(const RestRequest& r);
// openapi.cpp
void rest_get_openapi(const RestRequest& r);
// settings.cpp
void rest_get_section(const RestRequest& r);
void rest_patch_section(const RestRequest& r);
// tuner.cpp
void rest_post_tune(const RestRequest& r);
void rest_post_step(const RestRequest& r);
void rest_post_seek(const RestRequest& r);
void rest_delete_seek(const RestRequest& r);
void rest_post_ms_restart(const RestRequest& r);
void rest_post_ad_defaults(const RestRequest& r);
// memories.cpp
void rest_get_memories(const RestRequest& r);
void rest_get_memory(const RestRequest& r);
void rest_put_memory(const RestRequest& r);
void rest_patch_memory(const RestRequest& r);
void rest_delete_memory(const RestRequest& r);
void rest_post_memory_load(const RestRequest& r);
// system.cpp
void rest_get_network(const RestRequest& r);
void rest_put_network(const RestRequest& r);
void rest_put_mac(const RestRequest& r);
void rest_get_firmware(const RestRequest& r);
void rest_post_fw_check(const RestRequest& r);
void rest_post_fw_install(const RestRequest& r);
void rest_post_fw_rollback(const RestRequest& r);
void rest_get_controller(const RestRequest& r);
void rest_post_ctrl_fw_install(const RestRequest& r);
void rest_post_ctrl_fw(const RestRequest& r);
void rest_get_system(const RestRequest& r);
void rest_post_reboot(const RestRequest& r);
void rest_post_defaults(const RestRequest& r);
void rest_get_backup(const RestRequest& r);
void rest_put_backup(const RestRequest& r);
// channels.cpp
void rest_get_spectrum(const RestRequest& r);
void rest_put_scopes(const RestRequest& r);
void rest_get_preview(const RestRequest& r);

// ---- objects and publishing state shared between the files ----
// system.cpp: the firmware and system objects under the REST API's names.
JsonPtr rest_firmware_object();
JsonPtr rest_system_object();
void rest_system_forget(); // the remembered web interface version
// settings.cpp: the "settings" channel step, and forgetting its snapshot.
void rest_publish_settings();
void rest_settings_forget();
