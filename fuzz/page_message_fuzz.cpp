// libFuzzer target: the web page messages through the action dispatcher, with and without a stored key.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_page_messages(data, size);
    return 0;
}
