#include "net/mqtt.h"

// Publishing stays off, as it does when no broker is configured.
void mqtt_client_init() {}
void mqtt_publish_event(const char *, const char *, ...) {}
bool mqtt_publishing() { return false; }
