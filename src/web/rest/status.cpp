// The REST status object: the snapshot of the last status message under long names, with
// the active LNB; the status message module builds it.
#include "web/rest.h"
#include "web/rest/routes.h"
#include "web/status.h"

void rest_get_status(const RestRequest& r)
{
    JsonPtr s = rest_status_object();
    if (!s) {
        rest_respond_empty(r.c, 503);
        return;
    }
    rest_respond_json(r.c, 200, s.get());
}

JsonPtr rest_status_object() { return status_rest_object(); }
