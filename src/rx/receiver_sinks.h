// The receiver's calls up into the picture chain and the VBAN sender:
// rx calls the names below; the owners' bodies are registered at start-up by the app.
#pragma once

// What the receiver needs from the DAC picture chain.
struct ReceiverPictureSink {
    void (*regs_apply)() = nullptr;      // `picture_regs_apply`: registers 100, 132, 140
    bool (*tnr_present)() = nullptr;     // register 132 read back what was written
    // The noise reduction is on and, set to "auto", sees a steady sync: the picture may be declicked.
    bool (*declick_wanted)() = nullptr;
    bool (*colour_off)() = nullptr;      // the body of `colour_off_condition`
    bool (*split_view)() = nullptr;      // half of the picture shows it without noise reduction
};
void receiver_set_picture_sink(const ReceiverPictureSink& sink);
// The VBAN sender's `vban_configure`: the destinations from the "vban*" settings.
void receiver_set_vban_sink(void (*configure)());

// The call names: each forwards to its sink and does nothing, or answers false, without one.
void tnr_config_apply();
bool tnr_detected();
bool tnr_declick_wanted();
bool tnr_split_view();
bool colour_off_condition();
void vban_dst_apply();

void receiver_sinks_reset_for_test();
