// The REST channel memories: the list, one memory by number, saving, renaming, erasing
// and loading it.
#include <cmath>

#include "core/cfg.h"
#include "core/core_keys.h"
#include "core/mem.h"
#include "web/action.h"
#include "web/rest.h"
#include "web/rest/routes.h"

namespace {

// Reads the memory again for the answer, so after a save or rename the client sees what is stored
// rather than what it sent.
void respond_memory(int c, int nr)
{
    JsonPtr m = rest_memory_object(nr);
    if (!m) {
        rest_respond_error(c, 404, "empty", "Empty memory");
        return;
    }
    rest_respond_json(c, 200, m.get());
}

} // namespace

void rest_get_memories(const RestRequest& r)
{
    JsonPtr m = rest_memories_object();
    rest_respond_json(r.c, 200, m.get());
}

void rest_get_memory(const RestRequest& r) { respond_memory(r.c, r.nr); }

void rest_put_memory(const RestRequest& r)
{
    const cJSON* name = nullptr;
    // The body is optional here: without one, or without a "name" in it, the memory is saved with
    // an empty name. A name that is present must be a string, so a JSON null is refused.
    if (r.body) {
        if (!rest_need_object(r))
            return;
        name = cJSON_GetObjectItemCaseSensitive(r.body, "name");
        if (name && !cJSON_IsString(name)) {
            rest_respond_error(r.c, 400, "bad_value", "Wrong type or unknown value", "name");
            return;
        }
    }
    action_mem_save(r.nr, name ? name->valuestring : "");
    respond_memory(r.c, r.nr);
}

void rest_patch_memory(const RestRequest& r)
{
    const cJSON* b = rest_need_object(r);
    if (!b)
        return;
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(b, "name");
    // cJSON_IsString is false for a null pointer too, so this one test covers a missing name and a
    // wrong type.
    if (!cJSON_IsString(name)) {
        rest_respond_error(r.c, 400, "bad_value", "name is required", "name");
        return;
    }
    // Any nonzero result is reported as an empty memory.
    if (action_mem_name(r.nr, name->valuestring) != 0) {
        rest_respond_error(r.c, 404, "empty", "Empty memory");
        return;
    }
    respond_memory(r.c, r.nr);
}

// Answers 204 whatever the memory held, so repeating the request gives the same answer.
void rest_delete_memory(const RestRequest& r)
{
    action_mem_erase(r.nr);
    rest_respond_empty(r.c, 204);
}

void rest_post_memory_load(const RestRequest& r)
{
    if (action_mem_load(r.nr) != 0) {
        rest_respond_error(r.c, 404, "empty", "Empty memory");
        return;
    }
    rest_respond_empty(r.c, 204);
}

JsonPtr rest_memories_object()
{
    JsonPtr out(cJSON_CreateObject());
    double active = cfg_num(KEY_MEM_ACT);
    // A value that is not finite has no JSON number, so it is sent as 0.
    cJSON_AddNumberToObject(out.get(), "active", std::isfinite(active) ? active : 0);
    cJSON* list = cJSON_AddArrayToObject(out.get(), "memories");
    for (int nr = 1; nr <= MEM_PLACES; nr++) {
        JsonPtr m = rest_memory_object(nr);
        // Empty places are filled with null to keep positions fixed: memory 5 is at index 4.
        // release() hands the object to the array, which frees it with the tree; keeping it in m
        // as well would free it twice.
        cJSON_AddItemToArray(list, m ? m.release() : cJSON_CreateNull());
    }
    return out;
}
