// The OSD and scope renderer; until it is built it draws nothing.
#include "picture/render.h"

namespace {

// The one place that says whether the renderer draws.
constexpr bool RUNNING = false;

} // namespace

void renderer_set_inputs(const RendererInputs& /*in*/) {}
void renderer_feed(const uint8_t* /*msg*/, size_t /*len*/) {}

int render_scope_picture(int /*mode*/, uint8_t* /*y*/, uint8_t* /*cb*/, uint8_t* /*cr*/, bool /*for_controller*/)
{
    return RUNNING ? 0 : -1;
}

void renderer_reset_for_test() {}
