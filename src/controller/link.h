// The controller serial protocol: the serial port of the controller box, its
// records in and out through the output ring, and the box's presence.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What the link needs from the layers above it; the app registers them at start-up.
struct CtrlSinks {
    std::optional<std::string> (*last_status)() = nullptr; // the last status message
    void (*action)(const cJSON* act) = nullptr;            // the action dispatcher, no client
    void (*broadcast)(const std::string& text) = nullptr;  // to every web page
    int (*rtsp_video_sessions)() = nullptr;                // the RTSP server
    // The page's rule for verbs that need the API key; without it, while a key is stored,
    // every action of the box is refused.
    bool (*action_needs_key)(const char* verb) = nullptr;
    bool (*key_stored)() = nullptr; // an API key is stored
    // The first IPv4 address of an interface (the host's), nothing without one.
    std::optional<std::string> (*interface_ipv4)(const std::string& name) = nullptr;
};
void ctrl_set_sinks(const CtrlSinks& sinks);
const CtrlSinks& ctrl_sinks(); // for the box update and the box picture

// Every main-loop pass with the pass's first `now_ms`.
void ctrl_step(int64_t now);

// One framed record, or raw bytes after a "D" or "O" record, into the output ring;
// 0, or -1 when the port is closed or the ring lacks room.
int ctrl_send_line(const std::string& text);
int ctrl_send_raw(const uint8_t* bytes, size_t len);
// Bytes not yet on the wire (kernel queue plus ring); 0 while closed.
size_t ctrl_backlog();
// Writes from the ring as far as the port takes; bytes written, or -1 while closed.
int ctrl_flush();

// The port is open and the box alive.
bool ctrl_box_present();
// For the box update: the version the box reported (nothing before its "hello"), the time
// of its last "hello" (0 = none), and the reset of its picture, spectrum and subscription
// requests.
std::optional<std::string> ctrl_box_version();
int64_t ctrl_last_hello_ms();
void ctrl_requests_reset();

// For the box update and the box picture: the port is open; the ring's free-running
// counters; the box's picture request (0 = none), its source and its spectrum request;
// the controller web status is sent on the next pass.
bool ctrl_port_open();
// The open port (-1 while closed), so the main loop's poll wakes on the box's answers.
int ctrl_wake_fd();
uint64_t ctrl_ring_written();
uint64_t ctrl_ring_read();
int64_t ctrl_picture_request_ms();
int ctrl_picture_source();
int64_t ctrl_spectrum_request_ms();
void ctrl_web_status_now();
// The `now` of the latest `ctrl_step`, the clock of every request and presence question.
int64_t ctrl_pass_ms();
// The standard key list as one `K record` set (benchmarks and tests): the records built
// from status text for keys (nothing: the standard list), each with its "*XX\n" framing.
std::string ctrl_k_records_for_test(const char* status_text, const char* keys);

// Takes fd (non-blocking; a socketpair end in fuzzing) as the box's open port; until the
// reset, which closes it, the link never opens the device itself.
void ctrl_adopt_port_for_test(int fd);
void ctrl_link_reset_for_test();
