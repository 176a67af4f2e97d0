// libFuzzer target: the RTSP request framing and handling of one client slot, with the
// interleaved "$" frames.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_rtsp_requests(data, size);
    return 0;
}
