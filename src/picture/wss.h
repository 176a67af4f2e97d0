// The widescreen-signalling decoder: the WSS bits of the first picture line,
// the accepted code and the "wss" fields of the status message.
#pragma once
#include <cstdint>
#include <string>

// Decodes one first line (Y samples; width 720, or up to 400 at 6.75 MHz); true when the
// caller should blank the line.
bool wss_check_line(const uint8_t* line, int width);
bool wss_check_line(const uint8_t* line, int width, int64_t now); // now: the caller's clock (ms)
// Decodes the first line of a picture's planes (Y width, Cb and Cr width/2) and, where it
// carries WSS, blanks it to black without colour so the data line is not shown; true then.
bool wss_blank_line(uint8_t* y, uint8_t* cb, uint8_t* cr, int width);

struct WssStatus {
    bool ok = false;       // a code is accepted and was decoded within the last 1000 ms
    int code = -1;         // the accepted code, -1 = none
    bool anamorphic = false;
};
WssStatus wss_status();
WssStatus wss_status(int64_t now);

// The status message fields: "g1" ("-" without a code), "ar" (label, "" unless ok),
// "fmt" ("16:9" unless ok and not anamorphic).
struct WssFields {
    bool ok = false;
    std::string g1 = "-", ar, fmt = "16:9";
};
WssFields wss_fields();
WssFields wss_fields(int64_t now);

void wss_reset_for_test();
