// libFuzzer target: REST requests (method, path, body, key) through the route table and its handlers.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_rest_request(data, size);
    return 0;
}
