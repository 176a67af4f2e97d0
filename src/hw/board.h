// The FPGA register bank and frame memory: mapped from /dev/mem on the board, in memory
// on the simulated board. Every register access in the daemon goes through reg_read/reg_write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Register at byte offset (two low bits ignored). No locking: single aligned 32-bit access.
uint32_t reg_read(uint32_t offset);
void reg_write(uint32_t offset, uint32_t value);

// Start of frame buffer n (0..2), nullptr for n > 2 or when the window is not mapped.
// Other threads write the buffers while they are read: copy out with frame_copy.
const uint8_t* frame_buffer(int n);

// Copies bytes out of a frame buffer with aligned 32-bit loads, the only way the
// hardware (and the simulation) guarantee untorn words. src and bytes must be 4-aligned.
void frame_copy(void* dst, const uint8_t* src, size_t bytes);

// Whether the picture taken at sequence counter seq (register 32) still stood whole in its
// buffer up to now: call it right after its copy. The FPGA writes the three buffers in turn,
// so once the counter has moved on by two it is (or was) writing into that buffer again.
// Each picture judged overwritten is counted and logged ("beeld: ", at most every 10 s).
bool frame_intact(uint32_t seq);
uint64_t frame_overwritten_count();

// Writes one word of the in-memory frame store; the simulated board's pictures.
void frame_store_word(int n, size_t byte_offset, uint32_t word);
// Writes count words from byte_offset on, as count calls of frame_store_word would.
void frame_store_words(int n, size_t byte_offset, const uint32_t* words, size_t count);

bool bank_present();
void bank_set_present(bool present);
bool fake_board();
// Whether the FPGA's build time (register 4, hex digits YY MM DD HH) is later than
// build: newer FPGAs can put scope sources into the capture stream. The simulated
// board counts as the newest.
bool board_fpga_newer_than(uint32_t build);
// C/N at 27 MHz that the simulated board imposes ("NEP_CN27"); nothing on real hardware.
std::optional<double> board_cn27_override();

// Opens the board: the simulated board when fake_dir is given, else the /dev/mem mapping.
// 0 on success, non-zero when the board cannot be opened (the reason is on stderr).
int board_open(const char* fake_dir);
// Told once the board is open, whether it is the simulated one: the app decides there
// what that means for the layers above and hands each module its part.
using BoardOpenedHook = void (*)(bool simulated);
void board_set_opened_hook(BoardOpenedHook hook);

// One step of the board per main-loop pass: the simulated board moves its registers,
// pictures and files; real hardware needs nothing.
void board_tick(int64_t now);
// The file mapped as physical memory ("/dev/mem" on the board); tests point it at a
// sparse file to exercise the mapping path.
void board_set_mem_path(const std::string& path);

// The regulator's measurement FIFO of the simulated board (registers 208 and 212): a
// test feeds it; without a feeder both registers read as stored. Called on the reading thread.
struct MsFifoFeeder {
    virtual ~MsFifoFeeder() = default;
    virtual uint32_t level() = 0; // register 212: words waiting (bits 0-13), counter (16-31)
    virtual uint32_t pop() = 0;   // register 208: the next word, removed
};
void board_set_ms_fifo_feeder(MsFifoFeeder* feeder);

// A test's answer to reads of one register of the in-memory bank, e.g. the histogram
// readout 144 following the bin select written to 140; nullptr: the register reads as stored.
struct RegScript {
    virtual ~RegScript() = default;
    virtual uint32_t read() = 0;
};
void board_set_reg_script(uint32_t offset, RegScript* script);

// Resets the module to the state before board_open; for tests only.
void board_reset_for_test();

// The write trace of the golden tests: from start on, every register write and every IIO
// attribute write that the starting thread makes is kept in order, one line each
// ("reg 68 0x00012345", "iio out_altvoltage0_RX_LO_frequency 1252000000"). Writes of other
// threads and the simulated FPGA's own status writes (board_tick) are left out, so a
// trace holds only what the daemon asked of the hardware. take returns the lines so far
// and stops recording. Off, a write costs one relaxed atomic load. For tests only.
void board_trace_start_for_test();
std::string board_trace_take_for_test();
// Called by hw/iio for each attribute write it makes (name, text as written).
void board_trace_iio(const char* name, const char* text);
