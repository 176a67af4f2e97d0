// The audio thread and the VBAN sender: the FPGA audio FIFO, the six VBAN
// destinations, the RTP audio feed and the web audio ring pumped by the main loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The web audio listeners; the app registers them at start-up.
struct VbanWebSink {
    int (*listener_count)() = nullptr;
    void (*send_audio)(const void* bytes, size_t len) = nullptr;
};
void vban_set_web_sink(const VbanWebSink& sink);

// Starts the audio thread once, with the bank; 0, or -1 when it does not run (then only the
// destination records are made, for the status).
int vban_start();
bool vban_running();
// The simulated board has no audio FIFO: the thread then makes its test tone, at normal
// priority. The app tells before the start, once the board is open.
void vban_set_test_tone(bool on);
// Rebuilds the six destination records from the "vban*" settings (the receiver
// configuration, through its VBAN sink).
void vban_configure();
// Every main-loop pass: the web audio ring to the listeners.
void web_audio_pump();

// The "vban" object of the status message: one character per destination, packets, drops.
struct VbanStatus {
    std::string state; // "" while the sender does not run
    uint64_t packets = 0, drops = 0; // since start, never reset
};
VbanStatus vban_status();
// Destinations reached through interface 0 ("usb") and 1 ("eth").
struct VbanIfaceCounts {
    int dest[2] = {0, 0};
};
VbanIfaceCounts vban_dest_by_interface();
// The interface addresses the status step found (host order, 0 = none).
void vban_set_iface_addr(int iface, uint32_t ipv4);

void vban_reset_for_test();
