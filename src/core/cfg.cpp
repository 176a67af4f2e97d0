// The settings store: the built-in default document, validation of every incoming value,
// the load with the owners' migrations and corrections, typed access under one lock, and
// atomic saves.
#include "core/cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/notice.h"
#include "core/utf8.h"

namespace {

// Keeps the settings in one cJSON document whose members come from the tables their owners
// register, so registration has to come before cfg_load. A load starts from the defaults, lets the
// owners migrate what the file held, and takes over the members that pass the same rules as
// cfg_validate. The document, its index and its generation change under doc_lock. Setters replace
// a member and set the save deadline; cfg_save_now then copies the document and writes the copy to
// a temporary file that is renamed over the old one.
constexpr size_t MAX_STRING = 200;
// A longer file is treated as unreadable.
constexpr size_t MAX_FILE = 1048576;
constexpr const char* SETTINGS_FILE = "instellingen.json";
constexpr int64_t SAVE_DEBOUNCE_MS = 2000; // a slider being dragged is one write
constexpr int64_t SAVE_AT_MOST_MS = 10000; // what a power cut may lose, and the retry interval

std::string data_dir = "/mnt/jffs2/orb";
// Not recursive: code called with it held, such as an owner's validate or correct, must not call
// the public getters or setters, which take it themselves.
std::mutex doc_lock; // guards doc against worker-thread getters
// Empty until cfg_load or ensure_doc; the getters then answer as for a missing key.
JsonPtr doc;
JsonPtr defaults;
JsonSaveTimer save_timer;
bool broadcast_pending = false;
int64_t broadcast_time = 0;
// Limits the notice to one for a run of failed saves; the next good save clears it.
bool save_failure_reported = false;
// Since start, never reset: the saves of the data directory's files and the failed ones.
std::atomic<uint64_t> saves_done{0}, saves_failed{0};
CfgChangeListener change_listener = nullptr;
// Moved on after every change of doc, under doc_lock: a reader that saw a generation and
// then reads a value under the lock reads that change or a later one.
std::atomic<uint64_t> generation{1};
// Also makes the index out of date, so a change to doc that skips this call could leave freed
// members in it.
void changed_locked() { generation.fetch_add(1); }

// The owners' tables in the order of registration, and every setting in file order.
struct Table {
    // A view of the owner's table. The sorted lists point at its rows, so the table must stay in
    // place for as long as the store is used.
    std::span<const SettingDesc> rows;
    SettingsOnLoad on_load;
};
std::vector<Table> tables;
std::vector<const SettingDesc*> by_file_pos;
// Just the rows with a memory_pos above 0.
std::vector<const SettingDesc*> by_memory_pos;

// Built on first use, in file order, and kept until another table is registered. A row whose
// default text cannot be parsed is logged and left out, after which validate_locked refuses its
// key.
const cJSON* default_doc()
{
    if (defaults)
        return defaults.get();
    defaults.reset(cJSON_CreateObject());
    for (const SettingDesc* d : by_file_pos) {
        cJSON* v = cJSON_Parse(d->dflt);
        if (!v) {
            log_err("instellingen: standaardwaarde van %s onleesbaar", d->key);
            continue;
        }
        cJSON_AddItemToObject(defaults.get(), d->key, v);
    }
    return defaults.get();
}

// doc's members by key: the getters are asked many times a pass, and a walk of the
// document compares about 150 keys one by one. Valid while index_at is the generation;
// the keys are views of the members' own names. Under doc_lock.
std::unordered_map<std::string_view, cJSON*> index;
// The generation starts at 1 and grows, so 0 marks the index as out of date.
uint64_t index_at = 0;

// The look-up behind the getters; the caller holds doc_lock, and the pointer holds good only until
// the member is replaced.
cJSON* doc_item(const char* key)
{
    if (!doc || !key)
        return nullptr;
    if (index_at != generation.load()) {
        index.clear();
        for (cJSON* m = doc->child; m; m = m->next)
            if (m->string)
                index.emplace(m->string, m); // the first of a name, as the walk finds it
        index_at = generation.load();
    }
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

// Caller holds doc_lock.
JsonPtr validate_object(const char* key, const cJSON* dflt, const cJSON* value)
{
    if (!cJSON_IsObject(value))
        return nullptr;
    const cJSON* current = doc_item(key);
    // Starts from the current value, so members that are not sent stay: {"a":1,"b":2} with {"b":5}
    // gives {"a":1,"b":5}. The default serves when there is no current object.
    JsonPtr out(cJSON_Duplicate(cJSON_IsObject(current) ? current : dflt, true));
    const cJSON* m;
    cJSON_ArrayForEach(m, value)
    {
        const cJSON* d = cJSON_GetObjectItemCaseSensitive(dflt, m->string);
        if (!d)
            continue;
        // A member of the wrong kind, such as a text where the default is a boolean, is skipped
        // alone; the others still count.
        if (cJSON_IsBool(d) != cJSON_IsBool(m) || cJSON_IsString(d) != cJSON_IsString(m))
            continue;
        if (cJSON_IsString(m) && (strlen(m->valuestring) > 64 || !utf8_valid(m->valuestring, strlen(m->valuestring))))
            continue;
        // A member known to the default can be missing from the current object, and cJSON replaces
        // only what exists, so it is added then.
        if (!cJSON_GetObjectItemCaseSensitive(out.get(), m->string))
            cJSON_AddItemToObject(out.get(), m->string, cJSON_Duplicate(m, true));
        else
            cJSON_ReplaceItemInObjectCaseSensitive(out.get(), m->string, cJSON_Duplicate(m, true));
    }
    return out;
}

// Length and UTF-8 are checked on the incoming text before the owner's rule sees it. The choices
// are compared with what the rule returns, so a rule may first bring a text into its listed form.
JsonPtr validate_string(const SettingDesc& d, const cJSON* value)
{
    if (!cJSON_IsString(value))
        return nullptr;
    size_t len = strlen(value->valuestring);
    // Every text leaves again in JSON answers and frames, which must be UTF-8.
    if (len > (d.max_len ? d.max_len : MAX_STRING) || !utf8_valid(value->valuestring, len))
        return nullptr;
    JsonPtr out = d.validate ? d.validate(value) : JsonPtr(cJSON_CreateString(value->valuestring));
    if (!cJSON_IsString(out.get()))
        return nullptr;
    if (d.choices.empty())
        return out;
    for (const char* c : d.choices)
        if (strcmp(out->valuestring, c) == 0)
            return out;
    return nullptr;
}

// Caller holds doc_lock (the object rule reads the current document).
JsonPtr validate_locked(const char* key, const cJSON* value)
{
    if (!key || !value)
        return nullptr;
    // The type of the default decides which rule applies below; a key without a default or a row
    // is refused.
    const cJSON* dflt = cJSON_GetObjectItemCaseSensitive(default_doc(), key);
    const SettingDesc* d = cfg_setting(key);
    if (!dflt || !d)
        return nullptr;
    // Arrays have no general rule, so one without a validate of its own cannot be set.
    if (cJSON_IsArray(dflt))
        return d->validate ? d->validate(value) : nullptr;
    if (cJSON_IsBool(dflt))
        return cJSON_IsBool(value) ? JsonPtr(cJSON_CreateBool(cJSON_IsTrue(value))) : nullptr;
    if (cJSON_IsNumber(dflt)) {
        if (!cJSON_IsNumber(value) || !std::isfinite(value->valuedouble))
            return nullptr;
        JsonPtr own;
        // The assignment inside the test keeps the rule's answer in own; a null or another type
        // refuses the value.
        if (d->validate && !cJSON_IsNumber((own = d->validate(value)).get()))
            return nullptr;
        double v = own ? own->valuedouble : value->valuedouble;
        // Out of range is corrected, not refused: with 0 to 100, 130 becomes 100. A NaN minimum
        // means no range at all.
        if (!std::isnan(d->min))
            v = std::fmin(std::fmax(v, d->min), d->max);
        return JsonPtr(cJSON_CreateNumber(v));
    }
    if (cJSON_IsString(dflt))
        return validate_string(*d, value);
    if (cJSON_IsObject(dflt)) {
        if (!cJSON_IsObject(value))
            return nullptr;
        JsonPtr own;
        if (d->validate && !cJSON_IsObject((own = d->validate(value)).get()))
            return nullptr;
        // The rule's own result, when there is a rule, is what gets merged over the current
        // object.
        return validate_object(key, dflt, own ? own.get() : value);
    }
    return nullptr;
}

// Caller holds doc_lock.
void replace_locked(const char* key, cJSON* item)
{
    // The one member changes: the index follows it instead of being made again. Its entry
    // goes first, while the name it views still lives.
    const bool present = doc_item(key) != nullptr;
    // doc_item has just brought the index up to date, so removing this one entry is enough.
    if (present)
        index.erase(key);
    // Takes item over in either case: it enters the document, or is deleted when the key is
    // absent.
    cfg_doc_replace(doc.get(), key, item);
    changed_locked();
    if (!present)
        return; // nothing replaced, item went
    if (item->string) { // the replacement names it: it stands in the document now
        index.emplace(item->string, item);
        // Carries the repaired index over to the new generation; without this the next look-up
        // would build it again.
        index_at = generation.load();
    } else {
        index_at = 0; // not replaced after all: made again at the next look-up
    }
}

// Takes over item, and takes doc_lock itself, so it must not be called with the lock held.
void replace(const char* key, cJSON* item)
{
    std::lock_guard<std::mutex> g(doc_lock);
    replace_locked(key, item);
}

// For use before a load; the caller holds doc_lock.
void ensure_doc()
{
    if (!doc) {
        doc.reset(cJSON_Duplicate(default_doc(), true));
        changed_locked();
    }
}

// A file written before an object's rule existed keeps what the rule still takes: each
// member it refuses is dropped alone, so that an old host name does not take the fixed
// address with it. Caller holds doc_lock.
void drop_refused_members(cJSON* loaded)
{
    for (const SettingDesc* d : by_file_pos) {
        cJSON* obj = cJSON_GetObjectItemCaseSensitive(loaded, d->key);
        bool object_rule = d->validate && cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(default_doc(), d->key));
        // When the rule takes the whole object there is nothing to drop; settings without an
        // object rule are left to validate_locked.
        if (!object_rule || !cJSON_IsObject(obj) || JsonPtr(d->validate(obj)))
            continue;
        for (cJSON* m = obj->child; m;) {
            // Fetched first, as m may be deleted below.
            cJSON* next = m->next;
            // The rule judges an object holding this one member, so a refusal can be laid to it
            // alone.
            JsonPtr alone(cJSON_CreateObject());
            cJSON_AddItemToObject(alone.get(), m->string, cJSON_Duplicate(m, true));
            if (!JsonPtr(d->validate(alone.get()))) {
                log_warn("instellingen: %s.%s uit het bestand niet overgenomen", d->key, m->string);
                cJSON_Delete(cJSON_DetachItemViaPointer(obj, m));
            }
            m = next;
        }
    }
}

// Takes over each member that passes; an unknown or refused one leaves the present value. Caller
// holds doc_lock.
void merge_locked(const cJSON* obj)
{
    const cJSON* m;
    cJSON_ArrayForEach(m, obj)
    {
        if (!m->string)
            continue;
        JsonPtr v = validate_locked(m->string, m);
        if (v)
            replace_locked(m->string, v.release());
    }
}

// Called as an argument, so the text is made before logging or unlink can change errno.
std::string errno_text() { return strerror(errno); }

// An unusable settings file would be overwritten by the defaults at the next save;
// moving it aside keeps whatever the user had for a later look.
void keep_unusable_file(const char* name)
{
    std::string path = data_dir + "/" + name;
    struct stat st{};
    // An empty or missing file holds nothing worth keeping.
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0)
        return;
    // Takes the place of an earlier ".kapot" file.
    rename(path.c_str(), (path + ".kapot").c_str());
}

} // namespace

void cfg_set_data_dir(const std::string& dir) { data_dir = dir; }
const std::string& cfg_data_dir() { return data_dir; }

// Defaults first, then the file, then the owners' corrections. The file is read and migrated
// without the lock; the corrections run with it held.
void cfg_load()
{
    {
        std::lock_guard<std::mutex> g(doc_lock);
        doc.reset(cJSON_Duplicate(default_doc(), true));
        changed_locked();
    }
    JsonPtr loaded = json_file_load(SETTINGS_FILE);
    if (cJSON_IsObject(loaded.get())) {
        // Before validation, which would drop members in a form the present rules do not know.
        for (const Table& t : tables)
            if (t.on_load.migrate)
                t.on_load.migrate(loaded.get());
        std::lock_guard<std::mutex> g(doc_lock);
        drop_refused_members(loaded.get());
        merge_locked(loaded.get());
    } else {
        keep_unusable_file(SETTINGS_FILE);
        // A null tells the correct functions below that there was no usable file.
        loaded.reset();
    }
    std::lock_guard<std::mutex> g(doc_lock);
    for (const Table& t : tables)
        if (t.on_load.correct)
            t.on_load.correct(doc.get(), loaded.get());
    // The corrections write into doc directly, past replace_locked, so the generation has to move
    // here.
    changed_locked();
}

uint64_t cfg_generation() { return generation.load(); }

// NAN for a missing key or another type; comparisons such as ">= 1" are then false, but a
// conversion to an integer needs a check first.
double cfg_num(const char* key)
{
    std::lock_guard<std::mutex> g(doc_lock);
    const cJSON* v = doc_item(key);
    return cJSON_IsNumber(v) ? v->valuedouble : NAN;
}

bool cfg_bool(const char* key)
{
    std::lock_guard<std::mutex> g(doc_lock);
    return cJSON_IsTrue(doc_item(key));
}

// Returns a copy, since the text in the document can be freed as soon as the lock is released.
std::string cfg_str(const char* key)
{
    std::lock_guard<std::mutex> g(doc_lock);
    const cJSON* v = doc_item(key);
    return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
}

// Stores without validation and without cfg_apply, like the boolean and text setters. A key that
// is not in the document changes nothing, though a save is still planned.
void cfg_set_num(const char* key, double value)
{
    replace(key, cJSON_CreateNumber(value));
    cfg_mark_dirty();
}

void cfg_set_bool(const char* key, bool value)
{
    replace(key, cJSON_CreateBool(value));
    cfg_mark_dirty();
}

void cfg_set_str(const char* key, const char* value)
{
    replace(key, cJSON_CreateString(value ? value : ""));
    cfg_mark_dirty();
}

// Copies value, which stays the caller's. It is stored as given, so it should come from
// cfg_validate.
void cfg_set_json(const char* key, const cJSON* value)
{
    if (!value)
        return;
    replace(key, cJSON_Duplicate(value, true));
    cfg_mark_dirty();
    // After the lock is released, so that the listener and the owner's apply can read settings.
    cfg_apply(key);
}

void cfg_apply(const char* key)
{
    if (!key)
        return;
    if (change_listener)
        change_listener(key);
    if (const SettingDesc* d = cfg_setting(key); d && d->apply)
        d->apply();
}

void cfg_set_change_listener(CfgChangeListener listener) { change_listener = listener; }

// Adds a table and sorts both lists again. The same table given twice, known by its address, is
// ignored.
void cfg_register_settings(std::span<const SettingDesc> table, SettingsOnLoad on_load)
{
    for (const Table& t : tables)
        if (t.rows.data() == table.data())
            return;
    tables.push_back({table, on_load});
    for (const SettingDesc& d : table)
        by_file_pos.push_back(&d);
    // Stable, so rows with the same position keep the order of registration.
    std::stable_sort(by_file_pos.begin(), by_file_pos.end(),
                     [](const SettingDesc* a, const SettingDesc* b) { return a->file_pos < b->file_pos; });
    by_memory_pos.clear();
    for (const SettingDesc* d : by_file_pos)
        if (d->memory_pos > 0)
            by_memory_pos.push_back(d);
    std::stable_sort(by_memory_pos.begin(), by_memory_pos.end(),
                     [](const SettingDesc* a, const SettingDesc* b) { return a->memory_pos < b->memory_pos; });
    std::lock_guard<std::mutex> g(doc_lock);
    // Pointers handed out earlier by cfg_defaults end here.
    defaults.reset(); // built again from every table on its next use
}

// Works on any settings document, not just the store's: its parameter hides the global doc. A key
// that is absent is not added, and item is deleted.
void cfg_doc_replace(cJSON* doc, const char* key, cJSON* item)
{
    if (doc && cJSON_GetObjectItemCaseSensitive(doc, key))
        cJSON_ReplaceItemInObjectCaseSensitive(doc, key, item);
    else
        cJSON_Delete(item);
}

const SettingDesc* cfg_setting(const char* key)
{
    if (!key)
        return nullptr;
    for (const SettingDesc* d : by_file_pos)
        if (strcmp(d->key, key) == 0)
            return d;
    return nullptr;
}

// Both spans view the sorted lists, so registering another table makes them invalid.
std::span<const SettingDesc* const> cfg_settings() { return by_file_pos; }
std::span<const SettingDesc* const> cfg_memory_settings() { return by_memory_pos; }

// Keeps printable ASCII without quotes and backslashes. Other bytes are left out, not replaced,
// and do not count towards max_chars: "Café" gives "Caf". A value that is not text gives an empty
// name.
std::string cfg_clean_name(const cJSON* v, size_t max_chars)
{
    std::string out;
    if (!cJSON_IsString(v))
        return out;
    for (const char* p = v->valuestring; *p && out.size() < max_chars; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\')
            out += char(c);
    }
    return out;
}

void cfg_mark_dirty()
{
    broadcast_pending = true;
    json_save_changed(save_timer, now_ms());
}

JsonPtr cfg_validate(const char* key, const cJSON* value)
{
    std::lock_guard<std::mutex> g(doc_lock);
    return validate_locked(key, value);
}

// Neither plans a save nor applies anything; the caller does that.
void cfg_merge(const cJSON* obj)
{
    if (!cJSON_IsObject(obj))
        return;
    std::lock_guard<std::mutex> g(doc_lock);
    ensure_doc();
    merge_locked(obj);
}

JsonPtr cfg_copy()
{
    std::lock_guard<std::mutex> g(doc_lock);
    ensure_doc();
    return JsonPtr(cJSON_Duplicate(doc.get(), true));
}

JsonPtr cfg_get_json(const char* key)
{
    std::lock_guard<std::mutex> g(doc_lock);
    const cJSON* v = doc_item(key);
    return v ? JsonPtr(cJSON_Duplicate(v, true)) : nullptr;
}

const cJSON* cfg_defaults() { return default_doc(); }

// Builds a fresh copy of the defaults and carries over the present values of rows marked
// kept_on_reset. No apply function runs here.
void cfg_reset_to_defaults()
{
    {
        std::lock_guard<std::mutex> g(doc_lock);
        JsonPtr fresh(cJSON_Duplicate(default_doc(), true));
        for (const SettingDesc* d : by_file_pos) {
            const cJSON* keep = d->kept_on_reset ? doc_item(d->key) : nullptr;
            if (keep)
                cJSON_ReplaceItemInObjectCaseSensitive(fresh.get(), d->key, cJSON_Duplicate(keep, true));
        }
        doc = std::move(fresh);
        changed_locked();
    }
    cfg_mark_dirty();
}

int64_t cfg_save_deadline() { return save_timer.deadline; }

// The copy is taken under the lock and written without it, so getters do not wait for the flash.
int cfg_save_now()
{
    JsonPtr copy = cfg_copy();
    return json_save_run(save_timer, SETTINGS_FILE, copy.get());
}

// Answers true once for any number of changes, and at most every 50 ms: after a true at 1000 the
// next can come at 1050.
bool cfg_broadcast_due(int64_t now)
{
    if (!broadcast_pending || now < broadcast_time)
        return false;
    broadcast_pending = false;
    broadcast_time = now + 50;
    return true;
}

JsonPtr json_file_load(const char* name)
{
    std::string path = data_dir + "/" + name;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return nullptr;
    struct stat st{};
    // Refuses an empty file, one above MAX_FILE and anything that is not a regular file.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || size_t(st.st_size) > MAX_FILE)
        return nullptr;
    std::string text(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // An error, or a file that became shorter since its size was asked, gives no result
        // instead of half a text.
        if (n <= 0)
            return nullptr;
        got += size_t(n);
    }
    return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()));
}

// The old file stays whole until the rename, so a failure at an earlier step costs only the new
// version. Returns 0 or -1.
int json_file_save(const char* name, const cJSON* doc_to_save)
{
    std::string path = data_dir + "/" + name;
    std::string tmp = path + ".nieuw";
    char* printed = doc_to_save ? cJSON_Print(doc_to_save) : nullptr;
    if (!printed)
        return -1;
    std::string text = std::string(printed) + "\n";
    cJSON_free(printed);

    // Every failure past this point ends here: it is logged and counted, and the temporary file
    // goes.
    auto fail = [&](const std::string& reason) {
        log_err("opslaan %s: %s", path.c_str(), reason.c_str());
        unlink(tmp.c_str());
        saves_failed.fetch_add(1, std::memory_order_relaxed);
        if (!save_failure_reported) {
            save_failure_reported = true;
            notice(true, "Settings cannot be saved: the internal flash (jffs2) is full or missing. "
                         "The receiver works, changes are lost at restart.");
        }
        return -1;
    };

    if (path.size() > 299)
        return fail(strerror(ENAMETOOLONG));
    {
        // 0600: the settings carry the API key.
        UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd)
            return fail(errno_text());
        // The mode given to open counts only for a new file; a temporary file left behind would
        // keep its old one.
        if (fchmod(fd.get(), 0600) != 0)
            return fail(errno_text());
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(n < 0 ? errno_text() : strerror(ENOSPC));
            done += size_t(n);
        }
        // The data must be on the flash before the rename, or a power cut could leave the new name
        // on an incomplete file.
        if (fsync(fd.get()) != 0)
            return fail(errno_text());
        // release keeps UniqueFd from closing a second time, and a failed close counts as a failed
        // save.
        if (close(fd.release()) != 0)
            return fail(errno_text());
    }
    if (rename(tmp.c_str(), path.c_str()) != 0)
        return fail(errno_text());
    // The rename itself must survive a power cut.
    UniqueFd dir(open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        fsync(dir.get());
    save_failure_reported = false;
    saves_done.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

JsonSaveCounts json_save_counts()
{
    return {saves_done.load(std::memory_order_relaxed), saves_failed.load(std::memory_order_relaxed)};
}

// Each change moves the deadline to two seconds later, but not past ten seconds after the first
// unsaved one. With changes every second from 0 on, the one at 9000 gives 10000, not 11000.
void json_save_changed(JsonSaveTimer& t, int64_t now)
{
    if (!t.unsaved) {
        t.unsaved = true;
        t.first_ms = now;
    }
    t.deadline = std::min(now + SAVE_DEBOUNCE_MS, t.first_ms + SAVE_AT_MOST_MS);
}

// Success clears the timer. A failure plans a new try in ten seconds, and a change in the meantime
// can bring that forward.
int json_save_run(JsonSaveTimer& t, const char* name, const cJSON* doc_to_save)
{
    int rc = json_file_save(name, doc_to_save);
    if (rc == 0) {
        t = JsonSaveTimer{};
    } else {
        int64_t now = now_ms();
        t.unsaved = true;
        t.first_ms = now;
        t.deadline = now + SAVE_AT_MOST_MS;
    }
    return rc;
}

// Registered tables, the change listener and the data directory stay as they are.
void cfg_reset_for_test()
{
    std::lock_guard<std::mutex> g(doc_lock);
    doc.reset(cJSON_Duplicate(default_doc(), true));
    changed_locked();
    save_timer = JsonSaveTimer{};
    broadcast_pending = false;
    broadcast_time = 0;
    save_failure_reported = false;
    saves_done.store(0);
    saves_failed.store(0);
}
