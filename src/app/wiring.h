// The connections between the layers: every sink and listener that a lower module offers
// is registered here, once at start-up (and by the tests after they reset the modules).
#pragma once

void app_wire();
