// The API's description as docs/openapi.yaml holds it, built into the binary so that what
// a daemon serves always describes that daemon's own API.
#pragma once
#include <cstddef>

extern const char OPENAPI_YAML[];
extern const size_t OPENAPI_YAML_BYTES;
