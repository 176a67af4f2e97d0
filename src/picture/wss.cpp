// The WSS decoder; until it is built no code is ever accepted.
#include "picture/wss.h"

bool wss_check_line(const uint8_t* /*line*/, int /*width*/) { return false; }
WssStatus wss_status() { return {}; }
WssFields wss_fields() { return {}; }
void wss_reset_for_test() {}
