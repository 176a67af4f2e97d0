// The AD936x transceiver and the XADC through their Linux IIO attribute files; on the
// simulated board the device directory is an ordinary directory of plain files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Roots of the IIO device tree and of the driver's debugfs entries; tests point them
// at a temporary directory. Defaults "/sys/bus/iio/devices" and "/sys/kernel/debug/iio".
void iio_set_roots(const std::string& devices_root, const std::string& debug_root);

// Directory of the first device (directory order) whose "name" file reads name, or nothing.
std::optional<std::string> iio_find_device(const char* name);

// Looks up "ad9361-phy" and "xadc" (board_open); -1 when ad9361-phy is missing.
int iio_open_devices();

// Uses dir as the AD936x device directory (the simulated board): attribute writes create
// their files, FIR loading is skipped, the RF input lives in memory, the Zynq reads 46 C.
void iio_use_fake_dir(const std::string& dir);

// "" when the device was not found; every attribute access then fails quietly.
const std::string& iio_device_dir();
const std::string& iio_xadc_dir();

// FIR directory (option -r).
void iio_set_fir_dir(const std::string& dir);
const std::string& iio_fir_dir();

// 0, or -1 when the file cannot be opened or the text was not written whole.
int iio_write_attr(const char* name, const char* text);
// As iio_write_attr after formatting into at most 127 characters.
int iio_write_attr_fmt(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Length after trailing blanks and newlines are stripped; 0 empty/unreadable; -1 not openable
// (buf is then ""). At most size - 1 bytes are read in one read call.
int iio_read_attr(const char* name, char* buf, size_t size);
// The leading number of the text (a unit such as " dB" is ignored), or dflt when there is none.
double iio_read_num(const char* name, double dflt);

// LO frequency in Hz; 0 when unreadable.
int64_t lo_read();
int lo_write(int64_t hz);

// Writes the bytes of a FIR coefficient file (at most 16383) to attr in one write.
int fir_load(const char* attr, const char* path);
// Loads the receive FIR "<fir dir>/rx_<name>.ftr" with the fixed gain the driver needs;
// the caller re-applies gain mode and gain and records the loaded name.
void ad_fir_select(const char* name);
// Forces 54 MS/s, at most four attempts.
void ad_set_samplerate();

// Name of the FIR loaded into the AD936x ("27", "18", "12", "uit"; "" unknown).
const std::string& ad_fir_loaded();
void ad_fir_set_loaded(const std::string& name);
// Last value in MHz written to "in_voltage_rf_bandwidth" (0 = unknown).
double ad_rf_bandwidth_mhz();
void ad_set_rf_bandwidth_mhz(double mhz);

// RF input 1 or 2 from the driver's debug attribute; 0 when the driver offers no choice.
int rx_input_get();
int rx_input_set(int n);
// Switches the RF input with capture stopped, resyncs and starts the RorazAdod hold-off.
void rf_input_switch(int n);
// The configuration-time choice from the setting "rf_in".
void rf_input_apply(int wanted);

// The RorazAdod hold-off belongs to tuning; it registers its start function here so that
// an RF input switch can start it. Null (the default) means no hold-off.
using IioHoldoffHook = void (*)();
void iio_set_holdoff_hook(IioHoldoffHook start);

// Degrees Celsius; NaN when unknown.
double zynq_temperature();
double ad936x_temperature();

// Reads one block of count sample pairs (2 x count int16 values) from the AD936x capture
// device "cf-ad9361-lpc" (the simulated board in fake-board mode). mode 0: I/Q sign-extended
// from 12 bits; modes 1 and 2: both words as the FPGA delivers them. Returns the number of
// complete samples read, or -1. Analysis thread only.
int iio_capture(int16_t* samples, int count, int mode);
// Where iio_capture finds the character device ("/dev"); tests point it at a directory.
void iio_capture_set_dev_root(const std::string& dir);

// Back to the state before iio_open_devices / iio_use_fake_dir; for tests.
void iio_reset_for_test();
