// The 31 channel memories ("geheugens.json").
#include "core/mem.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"

namespace {

// This one document is shared by everything here: mem_load replaces it, callers reach it in place
// through mem_doc, and saving and messages read it.
JsonPtr doc;
JsonSaveTimer save_timer;

// Lets the functions below run before mem_load; the array made here has no places yet, since only
// mem_load pads it.
void ensure_doc()
{
    if (!doc)
        doc.reset(cJSON_CreateArray());
}

} // namespace

void mem_load()
{
    doc = json_file_load(MEM_FILE);
    // cJSON_IsArray is false for null too, so either case ends as 31 empty places.
    if (!cJSON_IsArray(doc.get()))
        doc.reset(cJSON_CreateArray());
    // Places beyond 31 have no memory number; keep the array the size every reader expects.
    while (cJSON_GetArraySize(doc.get()) > MEM_PLACES)
        cJSON_DeleteItemFromArray(doc.get(), MEM_PLACES);
    while (cJSON_GetArraySize(doc.get()) < MEM_PLACES)
        cJSON_AddItemToArray(doc.get(), cJSON_CreateNull());
}

cJSON* mem_doc()
{
    ensure_doc();
    return doc.get();
}

void mem_mark_dirty() { json_save_changed(save_timer, now_ms()); }

int64_t mem_save_deadline() { return save_timer.deadline; }

int mem_save_now()
{
    ensure_doc();
    return json_save_run(save_timer, MEM_FILE, doc.get());
}

std::string mem_message()
{
    ensure_doc();
    JsonPtr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "t", "mem");
    // The message frees whatever is added to it, so it gets a deep copy and doc keeps its own
    // items.
    cJSON_AddItemToObject(msg.get(), "list", cJSON_Duplicate(doc.get(), true));
    return json_print(msg.get());
}

void mem_send(const std::function<void(const std::string&)>& send)
{
    if (send)
        send(mem_message());
}

void mem_reset_for_test()
{
    doc.reset();
    save_timer = JsonSaveTimer{};
}

