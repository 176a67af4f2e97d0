// GET "/openapi.yaml": the description of this API, for clients and their generators.
#include "web/http.h"
#include "web/rest/openapi_text.h"
#include "web/rest/routes.h"

void rest_get_openapi(const RestRequest& r)
{
    web_respond(r.c, 200, "application/yaml", OPENAPI_YAML, OPENAPI_YAML_BYTES);
}
