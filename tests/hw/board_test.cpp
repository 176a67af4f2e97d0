/*
 * Checks register access and the frame window of the board module, first on a file that plays
 * physical memory, then on a simulated bank. In the mapped tests the file is filled and its path
 * handed over before board_open(nullptr) is called. The simulated tests pass a path to board_open
 * instead. The board state outlives a single test, so both fixtures reset it before and after.
 */
#include "hw/board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/daemon.h"
#include "hw/regmap.h"
#include "support/test_support.h"

namespace {

// A sparse file standing in for physical memory: the bank at its physical address and a
// frame window wherever register 36 points.
class MappedBoardTest : public ::testing::Test {
protected:
    // An address, not to be confused with reg::FRAME_PHYS, which is the offset of the register
    // holding such an address.
    static constexpr uint32_t FRAME_PHYS = 0x10000000;

    void SetUp() override { board_reset_for_test(); }
    void TearDown() override { board_reset_for_test(); }

    // Must run before board_open, which takes the identity and the frame address from this file.
    void make_memory(uint32_t id, uint32_t frame_phys)
    {
        path = dir.file("mem");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The file ends after whichever region lies higher, so a frame address of 0 still leaves
        // room for the bank. The casts come before the additions so the sum is not formed in 32
        // bits.
        off_t end = std::max(off_t(reg::BANK_PHYS) + reg::BANK_BYTES, off_t(frame_phys) + reg::FRAME_WINDOW_BYTES);
        ASSERT_EQ(ftruncate(fd, end), 0);
        pwrite(fd, &id, 4, reg::BANK_PHYS + reg::ID);
        pwrite(fd, &frame_phys, 4, reg::BANK_PHYS + reg::FRAME_PHYS);
        uint32_t marker = 0xCAFEF00D;
        // The marker is the first word of buffer 1, so finding it there proves both the window's
        // base and the buffer stride.
        pwrite(fd, &marker, 4, off_t(frame_phys) + reg::FRAME_BUFFER_BYTES);
        close(fd);
        board_set_mem_path(path);
    }

    // Reads through a descriptor of its own rather than through reg_read, so it shows what really
    // reached the memory.
    uint32_t file_word(uint32_t offset)
    {
        uint32_t v = 0;
        int fd = open(path.c_str(), O_RDONLY);
        pread(fd, &v, 4, reg::BANK_PHYS + offset);
        close(fd);
        return v;
    }

    TempDir dir;
    std::string path;
};

TEST_F(MappedBoardTest, OffsetsIgnoreTheTwoLowBits)
{
    make_memory(reg::BANK_ID_ORB1, FRAME_PHYS);
    ASSERT_EQ(board_open(nullptr), 0);
    // 27 with its two low bits cleared is 24; likewise 5 becomes 4 below.
    reg_write(27, 0x12345678);
    EXPECT_EQ(file_word(24), 0x12345678u) << "a write to offset 27 lands in register 24";
    reg_write(4, 0xA5A5A5A5);
    EXPECT_EQ(reg_read(5), 0xA5A5A5A5u);
    EXPECT_EQ(reg_read(0), reg::BANK_ID_ORB1);
}

TEST_F(MappedBoardTest, FrameWindowFollowsRegister36)
{
    // At and above 2 GiB the physical address no longer fits a 32-bit file offset.
    for (uint32_t phys : {FRAME_PHYS, 0x80000000u, 0xC0000000u}) {
        SCOPED_TRACE(phys);
        // Drops the mapping of the previous address, so the next open has to follow the new one.
        board_reset_for_test();
        make_memory(reg::BANK_ID_ORB1, phys);
        ASSERT_EQ(board_open(nullptr), 0);
        ASSERT_NE(frame_buffer(0), nullptr);
        uint32_t w = 0;
        frame_copy(&w, frame_buffer(1), 4);
        EXPECT_EQ(w, 0xCAFEF00Du);
        EXPECT_EQ(frame_buffer(2) - frame_buffer(0), ptrdiff_t(2 * reg::FRAME_BUFFER_BYTES));
        EXPECT_EQ(frame_buffer(3), nullptr);
        EXPECT_EQ(frame_buffer(-1), nullptr);
    }
}

TEST_F(MappedBoardTest, NoFrameWindowWhenRegister36IsZero)
{
    // The identity is valid here, which leaves the zero address as the reason for the null buffer.
    make_memory(reg::BANK_ID_ORB1, 0);
    ASSERT_EQ(board_open(nullptr), 0);
    EXPECT_EQ(frame_buffer(0), nullptr);
}

TEST_F(MappedBoardTest, OldCardIsDetectedAndLeftAlone)
{
    make_memory(0x0BADCAFE, FRAME_PHYS);
    // A foreign identity does not fail the open; the refusal shows up afterwards, in
    // daemon_check_bank and bank_present.
    ASSERT_EQ(board_open(nullptr), 0);
    LogCapture log;
    EXPECT_FALSE(daemon_check_bank());
    EXPECT_FALSE(bank_present());
    EXPECT_TRUE(log.contains("geen registerbank (ID 0badcafe): oude firmware, registers worden niet aangeraakt"));
    EXPECT_EQ(frame_buffer(0), nullptr) << "no frame window without the identity";
}

TEST_F(MappedBoardTest, MissingMemoryDeviceFailsTheOpen)
{
    board_set_mem_path(dir.file("absent"));
    EXPECT_NE(board_open(nullptr), 0);
}

class FakeBankTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_reset_for_test();
        ASSERT_EQ(board_open(dir.file("nep").c_str()), 0);
    }
    void TearDown() override { board_reset_for_test(); }
    TempDir dir;
};

TEST_F(FakeBankTest, SearchStrobeOnlyStartsTheSimulatedSearcher)
{
    EXPECT_TRUE(fake_board());
    EXPECT_TRUE(daemon_check_bank());
    // Starts from a known idle status, so BUSY further down has to come from the search strobe.
    reg_write(reg::ST_SEARCH, 0);
    uint32_t before[reg::BANK_WORDS];
    for (uint32_t i = 0; i < reg::BANK_WORDS; i++)
        before[i] = reg_read(i * 4);
    reg_write(reg::STROBE, reg::STROBE_RESYNC);
    reg_write(reg::STROBE, reg::STROBE_MS_UPDATE);
    for (uint32_t i = 0; i < reg::BANK_WORDS; i++)
        ASSERT_EQ(reg_read(i * 4), before[i]) << "register " << i * 4;
    reg_write(reg::STROBE, reg::STROBE_SEARCH);
    EXPECT_EQ(reg_read(reg::ST_SEARCH), reg::ST_SEARCH_BUSY);
    // The strobe register reads back as 0 although a bit was just written to it.
    EXPECT_EQ(reg_read(reg::STROBE), 0u);
}

TEST_F(FakeBankTest, FrameStoreHasThreeBuffers)
{
    ASSERT_NE(frame_buffer(0), nullptr);
    // The arguments are buffer, byte offset and value, hence the + 8 on the pointer when reading
    // back.
    frame_store_word(2, 8, 0x01020304);
    uint32_t w = 0;
    frame_copy(&w, frame_buffer(2) + 8, 4);
    EXPECT_EQ(w, 0x01020304u);
    EXPECT_EQ(frame_buffer(3), nullptr);
}

} // namespace
