// The web page's own paths beside its files: "/misc" as the page itself and "/secret",
// the page with the scope calibration panel added.
#pragma once

// Registers both routes with the web server. Start-up.
void pages_start();
