// System information; until it is built there is no message to send.
#include "system/sysinfo.h"

namespace {

SystemTextSender sender = nullptr;

} // namespace

void sysinfo_set_sender(SystemTextSender send) { sender = send; }

JsonPtr sysinfo_build() { return nullptr; }

int sysinfo_send(std::optional<int> client)
{
    JsonPtr msg = sysinfo_build();
    if (!msg || !sender)
        return -1;
    sender(client, json_print(msg.get()));
    return 0;
}

void sysinfo_invalidate() {}
void sysinfo_reset_for_test() { sender = nullptr; }
