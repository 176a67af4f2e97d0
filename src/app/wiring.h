// The connections between the layers: every sink and listener that a lower module offers
// is registered here, once at start-up (and by the tests after they reset the modules).
#pragma once

// Every owner's settings table, in one call (also the tests' first step).
void app_register_settings();
void app_wire();
