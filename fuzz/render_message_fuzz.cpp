// libFuzzer target: the renderer's readers of spectrum, waveform and vectorscope messages.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_render_message(data, size);
    return 0;
}
