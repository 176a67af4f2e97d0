// libFuzzer target: the firmware server's "index.json" and "controller.json", and the version texts.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_firmware_index(data, size);
    return 0;
}
