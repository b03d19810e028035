// What the services above the receiver publish to the layers below: their entries, filled
// by services/, and the records they keep up to date.
#include "net/services.h"

net_service_hooks_t net_service_hooks;

char *tzone_id, *tzone_name;
int lowres_lat, lowres_lon;
int snr_meas_task_id = -1;
