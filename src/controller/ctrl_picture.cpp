// The controller preview image; until it is built the box is never served.
#include "controller/ctrl_picture.h"

bool ctrl_preview_wanted() { return false; }
int ctrl_render_request() { return 0; }
void ctrl_preview_submit(const uint8_t* /*jpeg*/, size_t /*len*/, int /*width*/, int /*height*/) {}
bool ctrl_spectrum_wanted() { return false; }
void ctrl_spectrum_submit(const uint8_t* /*msg*/, size_t /*len*/) {}
void ctrl_picture_step() {}
void ctrl_picture_reset_for_test() {}
