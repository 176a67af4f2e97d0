// libFuzzer target: the settings file load.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_settings_load(data, size);
    return 0;
}
