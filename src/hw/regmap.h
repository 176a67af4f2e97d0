// The FPGA register map: byte offsets of every register the daemon touches and their fields.
// Registers not named here are never read or written.
#pragma once
#include <cstdint>

namespace reg {

constexpr uint32_t BANK_PHYS = 0x41200000;   // physical address of the 4 KiB bank
constexpr uint32_t BANK_BYTES = 4096;
constexpr uint32_t BANK_WORDS = BANK_BYTES / 4;
constexpr uint32_t FRAME_WINDOW_BYTES = 0x300000; // three frame buffers
constexpr uint32_t FRAME_BUFFER_BYTES = 0x100000;
// Planar pictures in a frame buffer (picture status bit 28): Y, then Cb, then Cr; the line
// pitches double when one field is read.
constexpr uint32_t FRAME_PLANAR_Y_PITCH = 768;
constexpr uint32_t FRAME_PLANAR_C_PITCH = 384;
constexpr uint32_t FRAME_PLANAR_CB_OFFSET = 0x70000;
constexpr uint32_t FRAME_PLANAR_CR_OFFSET = 0x70000 + 0x38000;
constexpr uint32_t BANK_ID_ORB1 = 0x4F524231; // "ORB1", first character in bits 31-24

constexpr uint32_t ID = 0;           // R bank identity, must read BANK_ID_ORB1
constexpr uint32_t BUILD_TIME = 4;   // R build time as hex digits YY MM DD HH
// Builds later than these carry, in the capture stream, the video scope samples and the
// waveform source (register 96).
constexpr uint32_t BUILD_SCOPE_SOURCE = 0x26102417;
constexpr uint32_t BUILD_WAVEFORM_SOURCE = 0x26111501;
constexpr uint32_t REVISION = 8;     // R source revision
constexpr uint32_t STATUS_RATE = 16; // W status interval in 64 us lines
constexpr uint32_t STATUS_COUNT = 20; // R changes with each new status block
constexpr uint32_t STROBE = 24;      // W command strobes
constexpr uint32_t STROBE_SEARCH = 1u << 0;    // start the hardware station searcher
constexpr uint32_t STROBE_RESYNC = 1u << 1;    // restart sync acquisition
constexpr uint32_t STROBE_MS_UPDATE = 1u << 3; // RorazAdod outputs updated

constexpr uint32_t PICTURE = 32;      // R picture status
constexpr uint32_t PICTURE_SEQ_MASK = 0xFFFF;   // bits 0-15 sequence counter
constexpr uint32_t PICTURE_BUF_SHIFT = 16;      // bits 16-17 newest buffer (3 = none)
constexpr uint32_t PICTURE_PLANAR = 1u << 28;
constexpr uint32_t PICTURE_COLOUR = 1u << 29;
constexpr uint32_t PICTURE_BURST = 1u << 30;
constexpr uint32_t FRAME_PHYS = 36;   // R physical address of the frame window (0 = none)
constexpr uint32_t COLOUR_PLL_FREQ = 40;  // R signed, x 27e6 / 2^32 Hz
constexpr uint32_t COLOUR_PLL_PHASE = 44; // R phase bits 31-16, burst amplitude bits 15-0

constexpr uint32_t IQ_INPUT = 64;     // W bits 0-3 I delay, 4-7 Q delay, 8 swap, 9 negate Q
constexpr uint32_t IQ_SWAP = 1u << 8;
constexpr uint32_t IQ_NEGATE_Q = 1u << 9;

constexpr uint32_t VIDEO = 68;        // W video path
constexpr uint32_t VIDEO_INVERT = 1u << 0;
constexpr uint32_t VIDEO_DEEMPH_OFF = 1u << 1;
constexpr uint32_t VIDEO_CLAMP_OFF = 1u << 2;
constexpr uint32_t VIDEO_AM = 1u << 3;
constexpr uint32_t VIDEO_FILTER_SHIFT = 4;    // bits 4-8 filter code
constexpr uint32_t VIDEO_COLORBAR = 1u << 9;
constexpr uint32_t VIDEO_RAMP = 1u << 10;
constexpr uint32_t VIDEO_DECLICK = 1u << 11;
constexpr uint32_t VIDEO_DECLICK1_SHIFT = 12; // bits 12-17
constexpr uint32_t VIDEO_DECLICK2_SHIFT = 18; // bits 18-21
constexpr uint32_t VIDEO_DCTEST = 1u << 22;
constexpr uint32_t VIDEO_DC_SHIFT = 23;       // bits 23-31 vertical DC level

constexpr uint32_t MS_CONFIG = 72;    // W RorazAdod configuration
constexpr uint32_t MS_ON = 1u << 0;
constexpr uint32_t MS_CONT_OFF = 1u << 1;
constexpr uint32_t MS_MASK_OFF = 1u << 2;
constexpr uint32_t MS_NOBURST = 1u << 8;
constexpr uint32_t MS_GAINFIX = 1u << 12;
constexpr uint32_t MS_SYNC_SHIFT = 16;        // bits 16-22 sync level
constexpr uint32_t MS_GAIN_SHIFT = 24;        // bits 24-31 gain

constexpr uint32_t DISPLAY = 76;      // W/R display and mode flags
constexpr uint32_t DISPLAY_AM_AUTO = 1u << 2;  // AM Viziziruv
constexpr uint32_t DISPLAY_AUTO_OSD = 1u << 3; // set by the FPGA while the TNR display is active
constexpr uint32_t DISPLAY_AM = 1u << 4;
constexpr uint32_t DISPLAY_AUTO = 1u << 5;     // Viziziruv active
constexpr uint32_t DISPLAY_AM_FILTER_SHIFT = 6; // bits 6-7
constexpr uint32_t DISPLAY_RSSI_SHIFT = 8;     // bits 8-15 RSSI + 32
constexpr uint32_t DISPLAY_SN_SHIFT = 16;      // bits 16-21 S/N or C/N
constexpr uint32_t DISPLAY_SN_NEGATIVE = 1u << 22;
constexpr uint32_t DISPLAY_SN_VALID = 1u << 23;

constexpr uint32_t FM_SOUND = 80;     // W bits 0-13 left kHz, 14 dev 75, 15 tau 75, 16-29 right kHz
constexpr uint32_t FM_SOUND_DEV75 = 1u << 14;
constexpr uint32_t FM_SOUND_TAU75 = 1u << 15;
constexpr uint32_t FM_SOUND_RIGHT_SHIFT = 16;
constexpr uint32_t SOUND_SOURCE = 84; // W bits 0-1 source, 2 NICAM 5.85, 4 mirror, 5 test, ...
constexpr uint32_t SOUND_SOURCE_MASK = 3;      // 0 NICAM, 1 FM, 2 automatic
constexpr uint32_t SOUND_NC585 = 1u << 2;
constexpr uint32_t SOUND_MIRROR = 1u << 4;
constexpr uint32_t SOUND_TEST = 1u << 5;
constexpr uint32_t SOUND_HOLD_SHIFT = 8;       // bits 8-15 fallback hold in 10 ms
constexpr uint32_t SOUND_ERR_SHIFT = 16;       // bits 16-27 error threshold
constexpr uint32_t SOUND_ERR_ENABLE = 1u << 28;
constexpr uint32_t VOLUME = 88;       // W bits 0-7 FM gain, 8-15 NICAM gain; 64 = 0 dB
constexpr uint32_t DAC = 92;          // W bits 0-1 filter, 2-4 chroma phase, 5-6 test, 7-9 luma phase, 10 8-bit
constexpr uint32_t DAC_FILTER_ON = 3;
constexpr uint32_t DAC_CPHASE_SHIFT = 2;
constexpr uint32_t DAC_TEST_SHIFT = 5;
constexpr uint32_t DAC_LPHASE_SHIFT = 7;
constexpr uint32_t DAC_8BIT = 1u << 10;
constexpr uint32_t SCOPE = 96;        // W bits 0-1 source, 2-31 selected line
constexpr uint32_t PICPROC = 100;     // W picture-processing control
constexpr uint32_t PICPROC_CAPTURE = 1u << 0;
constexpr uint32_t PICPROC_FPS25 = 1u << 1;    // 25 pictures a second: every second field pair
constexpr uint32_t PICPROC_COMB = 1u << 2;
constexpr uint32_t PICPROC_RAW = 1u << 3;
constexpr uint32_t PICPROC_BURST_RANGE_SHIFT = 4; // bits 4-7 burst PLL range step 1..5
constexpr uint32_t PICPROC_SAT_SHIFT = 8;      // bits 8-15 saturation, 64 = 100 %
constexpr uint32_t PICPROC_HUE_SHIFT = 16;     // bits 16-23 hue, 256 = 360 degrees
constexpr uint32_t PICPROC_SHARP_SHIFT = 26;   // bits 26-31 sharpness
constexpr uint32_t PICPROC_LAYOUT_SHIFT = 24;  // bits 24-25 capture layout
constexpr uint32_t PICPROC_LAYOUT_D1 = 3u << 24; // both set: full 720 x 576 pictures (D1 workers run)
constexpr uint32_t MUTE = 104;        // W bits 0-15 all set = left muted, 16-31 = right muted
constexpr uint32_t NCO = 108;         // W round(offset Hz x 2^32 / 54e6)

constexpr uint32_t OSD1_A = 112;      // W OSD line 1 characters 1-20: 112..128
constexpr uint32_t TNR_CONTROL = 132; // W/R temporal noise reduction control
constexpr uint32_t TNR_STATS = 136;   // R temporal noise reduction statistics
constexpr uint32_t LEVEL_CONTROL = 140; // W gain, offset, histogram bin select
constexpr uint32_t HISTOGRAM = 144;   // R luminance histogram readout
constexpr uint32_t OSD2 = 148;        // W OSD line 2 characters 1-44: 148..188
constexpr uint32_t MS_PHASE = 192;    // W line phase x 2^21 samples
constexpr uint32_t MS_RATE_ERR = 196; // W line-rate error x 2^30, signed
constexpr uint32_t MS_STATUS = 200;   // W line counter, flags, quality
constexpr uint32_t MS_ENGAGE = 204;   // W engage bit 31, hypothesis fields
constexpr uint32_t MS_FIFO = 208;     // R measurement FIFO, reading removes a word
constexpr uint32_t MS_FIFO_LEVEL = 212; // R level bits 0-13, counter bits 16-31
constexpr uint32_t AUDIO_FIFO = 216;  // R oldest stereo sample, reading removes it
constexpr uint32_t AUDIO_FIFO_LEVEL = 220; // R level bits 0-11, overflows bits 16-31
constexpr uint32_t OSD1_B = 224;      // W OSD line 1 characters 21-44: 224..244

// Status block 256..412, refreshed together by the FPGA (STATUS_COUNT changes after).
constexpr uint32_t ST_FIRST = 256;
constexpr uint32_t ST_LAST = 412;
constexpr uint32_t ST_LOCK = 256;      // bit 31 lock, bit 30 sync; filter code in 29-27 and 15-14
constexpr uint32_t ST_LOCK_BIT = 1u << 31;
constexpr uint32_t ST_SYNC_BIT = 1u << 30;
constexpr uint32_t ST_VIDEO_LEVELS = 260; // FM: black and sync-tip frequency; AM: levels
constexpr uint32_t ST_CN = 268;        // bit 31 valid, 30 below range, 29-24 dB, 23-0 broadband level
constexpr uint32_t ST_CN_VALID = 1u << 31;
constexpr uint32_t ST_CN_LOW = 1u << 30;
constexpr uint32_t ST_TIMING = 272;    // line and field timing
constexpr uint32_t ST_COLOUR_PHASE = 280; // bits 31-16 signed x 0.0625
constexpr uint32_t ST_EVENTS = 288;    // bits 31-16 "clk", 15-0 "spk"
constexpr uint32_t ST_VIDEO_SN = 292;  // noise x 16 (31-16), sync amplitude (15-0)
constexpr uint32_t ST_AM_PLL = 308;    // bit 31 locked, 30 AM on, 16-0 sync-tip amplitude
constexpr uint32_t ST_AM_PLL_LOCK = 1u << 31;
constexpr uint32_t ST_AM_PLL_ON = 1u << 30;
constexpr uint32_t ST_AM_PLL_TIP = 0x1FFFF;
constexpr uint32_t ST_AM_PLL_FREQ = 312; // signed x 54e6 / 2^32 Hz
constexpr uint32_t ST_AM_WHITE = 316;  // bits 15-0 signed
constexpr uint32_t ST_SEARCH = 320;    // hardware searcher result
constexpr uint32_t ST_SEARCH_BUSY = 1u << 31;
constexpr uint32_t ST_SEARCH_HLOCK = 1u << 20;
constexpr uint32_t ST_SEARCH_VLOCK = 1u << 21;
constexpr uint32_t ST_SEARCH_FOUND = 1u << 30;       // a station was found
constexpr uint32_t ST_SEARCH_BLACK_VALID = 1u << 29; // the black position (bits 0-9) holds
constexpr int ST_SEARCH_BLACK_SHIFT = 0;             // signed 10-bit black position
constexpr int ST_SEARCH_TIP_SHIFT = 10;              // signed 10-bit sync-tip position
constexpr int ST_SEARCH_QUALITY_SHIFT = 22;          // 4 bits, 0..15
constexpr uint32_t ST_SEARCH_QUALITY_MASK = 0xF;
constexpr int ST_SEARCH_PHASE_SHIFT = 26;            // 3 bits, the searcher's phase
constexpr uint32_t ST_SEARCH_PHASE_MASK = 0x7;
constexpr uint32_t ST_NICAM = 324;     // NICAM lock, mirror, AGC, mode, mutes, source
constexpr uint32_t ST_NICAM_LOCK = 1u << 31;
constexpr uint32_t ST_NICAM_MIRROR = 1u << 30;
constexpr uint32_t ST_NICAM_NAME1 = 328; // characters 1-4, first in bits 31-24
constexpr uint32_t ST_NICAM_NAME2 = 332; // characters 5-8
constexpr uint32_t ST_FM_CARRIERS = 336; // left 31-16, right 15-0
constexpr uint32_t ST_METER_NICAM = 340; // left 31-16, right 15-0
constexpr uint32_t ST_METER_FM = 344;
constexpr uint32_t ST_METER_OUT = 348;
constexpr uint32_t ST_NICAM_FRAMES = 384;
constexpr uint32_t ST_NICAM_ERRORS = 388;
constexpr uint32_t ST_NICAM_THIRD = 392;
constexpr uint32_t ST_NOISE_L = 408;   // bits 15-0 left FM sound noise count
constexpr uint32_t ST_NOISE_R = 412;   // bits 15-0 right FM sound noise count

} // namespace reg
