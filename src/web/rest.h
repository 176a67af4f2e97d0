// The REST API under "/api/v1": its routes and key rule, the status object with long
// names, the settings sections, the snapshot wait and the publishing of the REST channels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "web/http.h"

// The settings sections in the order of the key table.
constexpr int REST_SECTION_COUNT = 12;
extern const char* const REST_SECTIONS[REST_SECTION_COUNT];
bool rest_is_section(const std::string& name);

// Registers the request handler, the close hook and the channel snapshots. Start-up.
void rest_start();

// One request of the web server, its path after "/api/v1".
void rest_request(const WebRequest& r);

// Once per main-loop pass: channel publication and the snapshot delivery.
void rest_step(int64_t now);

// The status object from the last status message; nullptr before the first one.
JsonPtr rest_status_object();
// One settings section by name ("tuner", "spectrum/settings" …); nullptr for another name.
JsonPtr rest_section_object(const std::string& section);
// Every section under its name, in section order (the "settings" snapshot).
JsonPtr rest_settings_object();
// {"active":…,"memories":[31 × memory object or null]} and one memory (nullptr when empty).
JsonPtr rest_memories_object();
JsonPtr rest_memory_object(int nr);

// "METHOD /path" of every route answered, "{nr}" standing for a memory number.
std::vector<std::string> rest_routes();

// Test seam of the snapshot hand-over (the capture's `snapshot_request`, `snapshot_take`
// otherwise): ask for one JPEG; take it (nullptr while none is ready). nullptr restores.
using RestSnapshotRequest = void (*)();
using RestSnapshotTake = const uint8_t* (*)(size_t* len);
void rest_set_snapshot_source_for_test(RestSnapshotRequest request, RestSnapshotTake take);

// Forgets every hook and all publishing state; for tests.
void rest_reset_for_test();
