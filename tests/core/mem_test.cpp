/*
 * Tests the list of stored memories: loading it from a file, marking it changed, saving it by
 * deadline and sending it as a message. Callers edit the cJSON array from mem_doc directly, so a
 * change counts for saving only after mem_mark_dirty. The list has MEM_PLACES entries after a
 * load, with null for an empty place. List and deadline are shared by the whole process, so the
 * fixture resets them around each test, together with the settings that supply the data directory.
 */
#include "core/mem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/json.h"
#include "support/test_support.h"

namespace {

class MemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_reset_for_test();
        mem_reset_for_test();
        cfg_set_data_dir(data.path());
    }
    void TearDown() override
    {
        cfg_reset_for_test();
        mem_reset_for_test();
    }

    std::string path() const { return data.file(MEM_FILE); }

    TempDir data;
};

// The name goes into the JSON text without escaping, so it must not contain quotes or backslashes.
std::string memory(const char* naam) { return std::string(R"({"naam":")") + naam + R"(","f":1252})"; }

// Fills the places alternately: array_of(5) gives M1, null, M3, null, M5. The names follow the
// place number, so a shifted entry would be noticed.
std::string array_of(int n)
{
    std::string s = "[";
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + (i % 2 ? std::string("null") : memory(("M" + std::to_string(i + 1)).c_str()));
    return s + "]";
}

// Whatever the file holds, the result is a full list. Short lists are padded with null and longer
// ones cut at 31; content that is no array counts as empty. The last case is a well-formed array
// that spaces push over 1 MiB, so its M1 is lost to the size alone.
TEST_F(MemTest, LoadAlwaysGivesThirtyOnePlaces)
{
    const struct {
        const char* what;
        std::optional<std::string> content;
        int kept; // leading places whose content survives
    } cases[] = {
        {"missing", std::nullopt, 0},
        {"empty", "", 0},
        {"corrupt", "[{\"naam\":\"M1\",", 0},
        {"object", R"({"naam":"M1"})", 0},
        {"number", "17", 0},
        {"short", array_of(5), 5},
        {"full", array_of(31), 31},
        {"too many places", array_of(40), 31},
        {"over 1 MiB", "[" + memory("M1") + "," + std::string(1100000, ' ') + "null]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the list and the file of the previous case, so that "missing" really starts
        // without either.
        mem_reset_for_test();
        unlink(path().c_str());
        if (c.content)
            write_file(path(), *c.content);
        mem_load();
        cJSON* doc = mem_doc();
        ASSERT_TRUE(cJSON_IsArray(doc));
        EXPECT_EQ(cJSON_GetArraySize(doc), MEM_PLACES);
        for (int i = 0; i < MEM_PLACES; i++) {
            const cJSON* e = cJSON_GetArrayItem(doc, i);
            // Odd indexes are null in array_of itself, so only even ones below kept can hold a
            // memory.
            if (i < c.kept && i % 2 == 0) {
                ASSERT_TRUE(cJSON_IsObject(e)) << i;
                EXPECT_STREQ(cJSON_GetObjectItem(e, "naam")->valuestring, ("M" + std::to_string(i + 1)).c_str());
            } else {
                EXPECT_TRUE(cJSON_IsNull(e)) << i;
            }
        }
        // Loading never rewrites the file; whatever was there is still there.
        if (c.content) {
            EXPECT_EQ(read_file(path()), *c.content);
        }
    }
}

// Loading leaves the unusable object on disk; only the save after a change replaces it with the
// full list.
TEST_F(MemTest, ObjectFileIsReplacedByAnArrayAtTheNextSave)
{
    write_file(path(), R"({"naam":"M1"})");
    mem_load();
    mem_mark_dirty();
    EXPECT_GT(mem_save_deadline(), 0);
    mem_save_now();
    EXPECT_EQ(mem_save_deadline(), 0);
    JsonPtr saved(cJSON_Parse(read_file(path()).c_str()));
    ASSERT_TRUE(cJSON_IsArray(saved.get()));
    EXPECT_EQ(cJSON_GetArraySize(saved.get()), MEM_PLACES);
}

TEST_F(MemTest, SaveWritesTheChangedPlace)
{
    mem_load();
    // The array takes ownership of the new node and frees the old one, so pointers to the earlier
    // entry are invalid after this.
    cJSON_ReplaceItemInArray(mem_doc(), 2, cJSON_Parse(memory("Astra").c_str()));
    mem_mark_dirty();
    mem_save_now();
    // Empties the list in memory, so the name found below can only have come from the file.
    mem_reset_for_test();
    mem_load();
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(mem_doc(), 2), "naam")->valuestring, "Astra");
}

TEST_F(MemTest, FailedSaveLeavesTheOldFileIntact)
{
    std::string old = array_of(3);
    write_file(path(), old);
    mem_load();
    cJSON_ReplaceItemInArray(mem_doc(), 0, cJSON_Parse(memory("New").c_str()));
    // A directory in the way of the temporary file makes the save fail even for root.
    ASSERT_EQ(mkdir((path() + ".nieuw").c_str(), 0755), 0);
    LogCapture log;
    mem_mark_dirty();
    mem_save_now();
    EXPECT_EQ(read_file(path()), old);
    EXPECT_GT(mem_save_deadline(), 0); // tried again later: the change is still not on disk
    EXPECT_TRUE(log.contains("opslaan " + path()));
}

// Changes at 0 to 9 s keep the deadline at 10 s after the first one. At 10.5 s the loop finds it
// passed and stops before making another change.
TEST_F(MemTest, SavesAreNotPutOffAndFailuresAreRetried)
{
    mem_load();
    clock_set_for_test(50000);
    int64_t first = 50000;
    // A change every 1.5 s would move a pure 2 s debounce for ever.
    for (int64_t t = first; t <= first + 30000; t += 1500) {
        clock_set_for_test(t);
        if (mem_save_deadline() != 0 && t >= mem_save_deadline())
            break;
        cJSON_ReplaceItemInArray(mem_doc(), 0, cJSON_Parse(memory(("M" + std::to_string(t)).c_str()).c_str()));
        mem_mark_dirty();
        EXPECT_LE(mem_save_deadline(), first + 10000);
    }
    ASSERT_EQ(mkdir((path() + ".nieuw").c_str(), 0755), 0);
    // Sets the clock back from 10.5 s to the deadline itself, so that the retry falls at exactly
    // 20 s.
    clock_set_for_test(first + 10000);
    EXPECT_NE(mem_save_now(), 0);
    EXPECT_EQ(mem_save_deadline(), first + 20000) << "the failed save is tried again 10 s later";
    rmdir((path() + ".nieuw").c_str());
    clock_set_for_test(first + 20000);
    EXPECT_EQ(mem_save_now(), 0);
    EXPECT_EQ(mem_save_deadline(), 0);
    EXPECT_TRUE(file_exists(path()));
    clock_clear_for_test();
}

TEST_F(MemTest, MessageCarriesACopyOfTheList)
{
    write_file(path(), array_of(1));
    mem_load();
    std::string sent;
    // The callback has to run before mem_send returns, since the text is read right after it. The
    // message wraps the list in an object with the type "mem", and it holds all 31 places although
    // the file had one.
    mem_send([&](const std::string& text) { sent = text; });
    JsonPtr msg(cJSON_Parse(sent.c_str()));
    ASSERT_TRUE(msg);
    EXPECT_STREQ(cJSON_GetObjectItem(msg.get(), "t")->valuestring, "mem");
    const cJSON* list = cJSON_GetObjectItem(msg.get(), "list");
    ASSERT_TRUE(cJSON_IsArray(list));
    EXPECT_EQ(cJSON_GetArraySize(list), MEM_PLACES);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "naam")->valuestring, "M1");
}

} // namespace
