#include "net/services.h"

// The service calls themselves are stand-ins (init/standins.cpp) until the tasks exist.
char *tzone_id, *tzone_name;
int lowres_lat, lowres_lon;
int snr_meas_task_id = -1;
