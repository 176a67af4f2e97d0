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

// Directory of the device whose "name" file reads name, or nothing.
std::optional<std::string> iio_find_device(const char* name);

// Looks up "ad9361-phy" and "xadc" (board_open); -1 when ad9361-phy is missing.
int iio_open_devices();

// Uses dir as the AD936x device directory (the simulated board).
void iio_use_fake_dir(const std::string& dir);

const std::string& iio_device_dir();

// FIR directory (option -r).
void iio_set_fir_dir(const std::string& dir);
const std::string& iio_fir_dir();

int iio_write_attr(const char* name, const char* text);
int iio_write_attr_fmt(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Length after trailing blanks and newlines are stripped; 0 empty/unreadable; -1 not openable.
int iio_read_attr(const char* name, char* buf, size_t size);
double iio_read_num(const char* name, double dflt);

int64_t lo_read();
int lo_write(int64_t hz);

int fir_load(const char* attr, const char* path);
void ad_fir_select(const char* name);
void ad_set_samplerate();

// Name of the FIR loaded into the AD936x ("27", "18", "12", "uit"; "" unknown).
const std::string& ad_fir_loaded();
void ad_fir_set_loaded(const std::string& name);
// Last value in MHz written to "in_voltage_rf_bandwidth" (0 = unknown).
double ad_rf_bandwidth_mhz();
void ad_set_rf_bandwidth_mhz(double mhz);

int rx_input_get();
int rx_input_set(int n);
void rf_input_switch(int n);
// The configuration-time choice from the setting "rf_in".
void rf_input_apply(int wanted);

double zynq_temperature();
double ad936x_temperature();
