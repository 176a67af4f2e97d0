// libFuzzer target: the HTTP request parser and request handling of one connection slot.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_http_request(data, size);
    return 0;
}
