// libFuzzer target: the WebSocket frame parser, fragment reassembly and subscriptions.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_ws_frames(data, size);
    return 0;
}
