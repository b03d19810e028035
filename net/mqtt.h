#pragma once
// Event publishing to an MQTT broker. Off until the publisher is built: publishing
// never starts, so events go nowhere.
void mqtt_client_init();
void mqtt_publish_event(const char *event, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool mqtt_publishing();
