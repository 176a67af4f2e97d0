// The controller firmware uploads "/ctrl_fw" and "/ctrl_fw_test": the raw image as the
// body of a POST, handed to the controller firmware update.
#include "web/uploads.h"

#include "controller/ctrl_firmware.h"
#include "web/http.h"
#include "web/key.h"

namespace {

UploadStart start_update = ctrl_fw_start;

void serve_upload(const WebRequest& r, bool link_test)
{
    // With a stored API key, firmware for the controller box needs it like the REST route.
    if (web_key_try(r.c, r.api_key) == WebKey::wrong) {
        web_send_error(r.c, "401 Unauthorized");
        return;
    }
    std::optional<std::string> err = start_update(r.body, r.body_len, link_test);
    std::string text = err ? *err : "OK";
    web_respond(r.c, err ? 400 : 200, "text/plain", text.data(), text.size());
}

} // namespace

void uploads_start(UploadStart start)
{
    start_update = start ? start : ctrl_fw_start;
    web_add_route("POST", "/ctrl_fw", [](const WebRequest& r) { serve_upload(r, false); }, true);
    web_add_route("POST", "/ctrl_fw_test", [](const WebRequest& r) { serve_upload(r, true); }, true);
}
