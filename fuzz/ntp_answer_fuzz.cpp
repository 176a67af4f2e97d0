// libFuzzer target: the checks and the offset of an NTP answer.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_ntp_answer(data, size);
    return 0;
}
