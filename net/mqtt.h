#pragma once
// Event publishing to an MQTT broker (admin "mqtt_server", "mqtt_port", "mqtt_user",
// "mqtt_password") over libmosquitto. Start-up never waits for the broker: the name
// look-up, the connection and the broker's answer happen on the publisher's own thread,
// and events published meanwhile wait for it in a bounded queue. Once the broker refuses
// the client or the connection fails, publishing stays off for the rest of the run.

void mqtt_client_init();
// Topic "pelion/<client id>/<event>", payload {"timestamp": "<unix s>", "server": "<client
// id>", <members>}. Never blocks on the network; an event that cannot be sent whole (members
// over 1023 characters, the send queue full) is dropped, logged and counted.
void mqtt_publish_event(const char *event, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Connected to the broker (the CONNECT was accepted) and not failed since.
bool mqtt_publishing();

// Events dropped so far (queue full, members too long, connection failed with events waiting).
unsigned mqtt_dropped();
// Tests: events that may wait for the broker at once (default 10000), and back to the
// state before mqtt_client_init (the publisher's thread ended).
void mqtt_set_queue_limit(int events);
void mqtt_client_reset();
