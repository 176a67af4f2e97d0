// The receiver's calls up into the picture chain and the VBAN sender, through their sinks.
#include "rx/receiver_sinks.h"

namespace {

// Forwards receiver calls through registered function pointers. Each call tests its pointer first,
// so it may come before registration.
ReceiverPictureSink picture;
void (*vban_configure)() = nullptr;

} // namespace

// Replaces the whole set: a member left null in the new sink drops the callback registered
// earlier, and its call then does nothing or answers false.
void receiver_set_picture_sink(const ReceiverPictureSink& sink) { picture = sink; }
void receiver_set_vban_sink(void (*configure)()) { vban_configure = configure; }

void tnr_config_apply()
{
    if (picture.regs_apply)
        picture.regs_apply();
}

bool tnr_detected() { return picture.tnr_present && picture.tnr_present(); }
bool tnr_declick_wanted() { return picture.declick_wanted && picture.declick_wanted(); }
bool tnr_split_view() { return picture.split_view && picture.split_view(); }
bool colour_off_condition() { return picture.colour_off && picture.colour_off(); }

void vban_dst_apply()
{
    if (vban_configure)
        vban_configure();
}

void receiver_sinks_reset_for_test()
{
    picture = {};
    vban_configure = nullptr;
}
