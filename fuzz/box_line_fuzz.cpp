// libFuzzer target: the controller box's lines, its K-record key lists and the update's "ota" answers.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_box_lines(data, size);
    return 0;
}
