#include "zynq/gps.h"
