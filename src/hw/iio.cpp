// Placeholder until the IIO layer lands.
#include "hw/iio.h"
int iio_open_devices() { return 0; }
