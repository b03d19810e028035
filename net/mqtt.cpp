// The MQTT publisher. libmosquitto does the protocol; the client runs in "external
// threads" mode, so a publish only queues the packet and pokes the publisher's thread,
// which alone touches the socket (name look-up, connect, the broker's answer, sending).
#include "net/mqtt.h"

#include <mosquitto.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "init/cfg.h"
#include "init/globals.h"
#include "support/log.h"
#include "support/task.h"

namespace {

enum { MQ_OFF, MQ_CONNECTING, MQ_CONNECTED, MQ_DEAD };

std::atomic<int> state{MQ_OFF};
lock_t mqtt_lock;  // the client, the waiting queue and the drop report
mosquitto *mosq;
char client_id[20];
std::string broker;
int broker_port;
std::deque<std::pair<std::string, std::string>> waiting;  // published before the broker answered
int queue_limit = 10000;
std::atomic<int> in_flight{0};  // handed to the client, not yet written to the socket
std::atomic<unsigned> dropped_total{0};
unsigned dropped_run;  // dropped since the queue last had room (under the lock)
std::atomic<int> connack{-1};
std::atomic<bool> stopping{false};
std::thread *worker;  // never destroyed: the process may end while it runs

void on_connect(mosquitto *, void *, int rc) { connack = rc; }
void on_publish(mosquitto *, void *, int) { in_flight--; }

// Under the lock. A run of drops for a full queue is logged at its first and counted at its end.
void drop(const char *why, const char *event, bool queue_full = false) {
    dropped_total++;
    if (!queue_full) log_printf("[MQTT] event %s dropped: %s\n", event, why);
    else if (dropped_run++ == 0) log_printf("[MQTT] event %s dropped: %s\n", event, why);
}

// Under the lock. False when the client refused it (the connection is gone).
bool send_now(const std::string &topic, const std::string &payload, int *err) {
    in_flight++;
    *err = mosquitto_publish(mosq, nullptr, topic.c_str(), (int) payload.size(), payload.data(), 0, false);
    if (*err == MOSQ_ERR_SUCCESS) return true;
    in_flight--;
    return false;
}

// Under the lock: the one failure line, then silence for the rest of the run.
void fail_locked(const char *what, const char *why) {
    if (state == MQ_DEAD || state == MQ_OFF) return;
    state = MQ_DEAD;
    log_printf("[MQTT] %s: %s\n", what, why);
    unsigned lost = (unsigned) waiting.size() + (unsigned) (in_flight > 0 ? in_flight.load() : 0);
    waiting.clear();
    if (lost) {
        dropped_total += lost;
        log_printf("[MQTT] %u events not sent\n", lost);
    }
}

void fail(const char *what, const char *why) {
    lock_guard_t g(&mqtt_lock);
    fail_locked(what, why);
}

// What a library result says; its "errno" result with errno clear is a peer that closed
// (strerror would say "Success").
std::string why_of(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return errno ? strerror(errno) : "closed, or what came is not MQTT";
    if (rc == MOSQ_ERR_PROTOCOL) return "what came is not MQTT";
    return mosquitto_strerror(rc);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Resolves the broker; a resolver that says "try again" is asked again every 100 ms for as
// long as it takes (one log line a minute), since only this thread waits for it.
bool resolve(addrinfo **res) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string port_text = std::to_string(broker_port);
    for (int tries = 0; !stopping; tries++) {
        int rc = getaddrinfo(broker.c_str(), port_text.c_str(), &hints, res);
        if (rc == 0) return true;
        if (rc != EAI_AGAIN || tries % 600 == 0)
            log_printf("[MQTT] Failed to open socket (getaddrinfo): %s\n", gai_strerror(rc));
        if (rc != EAI_AGAIN) return false;
        sleep_ms(100);
    }
    return false;
}

void run() {
    addrinfo *res = nullptr;
    if (!resolve(&res)) {
        fail("error", "broker not resolved");
        return;
    }
    int rc = MOSQ_ERR_NO_CONN;
    for (addrinfo *a = res; a && !stopping; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        rc = mosquitto_connect(mosq, host, broker_port, 400);
        if (rc == MOSQ_ERR_SUCCESS) break;
    }
    freeaddrinfo(res);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail("error", ("connect to " + broker + ": " + why_of(rc)).c_str());
        return;
    }
    // Nothing is published before the broker has taken the CONNECT.
    for (int waited = 0; connack < 0 && !stopping; waited += 100) {
        rc = mosquitto_loop(mosq, 100, 1);
        if (connack >= 0) break;  // a refusal ends the loop with an error too
        if (rc != MOSQ_ERR_SUCCESS || waited >= 10000) {
            fail("error", rc != MOSQ_ERR_SUCCESS ? ("the broker's answer to CONNECT: " + why_of(rc)).c_str()
                                                 : "no answer to CONNECT");
            return;
        }
    }
    if (stopping) return;
    if (connack != 0) {
        fail("error", mosquitto_connack_string(connack));
        return;
    }
    {
        lock_guard_t g(&mqtt_lock);
        log_printf("[MQTT] client connected to %s:%d\n", broker.c_str(), broker_port);
        state = MQ_CONNECTED;
        for (auto &w : waiting) {
            int err;
            if (!send_now(w.first, w.second, &err)) {
                fail_locked("publish failed", mosquitto_strerror(err));
                return;
            }
        }
        waiting.clear();
    }
    while (!stopping && state == MQ_CONNECTED) {
        rc = mosquitto_loop(mosq, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) fail("connection lost", why_of(rc).c_str());
    }
}

std::string setting(const char *name) {
    char *s = cfg_string(adm, name);
    std::string v = s ? s : "";
    cfg_string_free(adm, s);
    return v;
}

}  // namespace

void mqtt_client_init() {
    if (state != MQ_OFF) return;
    broker = setting("mqtt_server");
    if (broker.empty()) return;
    broker_port = cfg_int(adm, "mqtt_port");
    if (broker_port <= 0 || broker_port > 65535) broker_port = 1883;
    std::string user = setting("mqtt_user"), password = setting("mqtt_password");

    snprintf(client_id, sizeof client_id, "%08x%08x", device_dna[0], device_dna[1]);
    log_printf("[MQTT] client id: %s\n", client_id);
    if (!mqtt_lock.init) lock_init(&mqtt_lock, "&mqtt_lock");
    static std::once_flag lib_once;
    std::call_once(lib_once, [] { mosquitto_lib_init(); });

    mosq = mosquitto_new(client_id, true, nullptr);
    if (!mosq) {
        log_printf("[MQTT] error: %s\n", strerror(errno));
        return;
    }
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_publish_callback_set(mosq, on_publish);
    if (!user.empty()) mosquitto_username_pw_set(mosq, user.c_str(), password.empty() ? nullptr : password.c_str());
    connack = -1;
    stopping = false;
    state = MQ_CONNECTING;
    try {
        worker = new std::thread([] {
            run();
            // The broker connection is closed once publishing has ended.
            if (state == MQ_DEAD) mosquitto_disconnect(mosq);
        });
    } catch (...) {
        log_printf("[MQTT] Failed to create MQTT refresher thread\n");
        mosquitto_destroy(mosq);
        mosq = nullptr;
        state = MQ_DEAD;
    }
}

void mqtt_publish_event(const char *event, const char *fmt, ...) {
    int s = state;
    if (s != MQ_CONNECTING && s != MQ_CONNECTED) return;

    char topic[128], members[1024];
    int tn = snprintf(topic, sizeof topic, "pelion/%s/%s", client_id, event);
    va_list ap;
    va_start(ap, fmt);
    int mn = vsnprintf(members, sizeof members, fmt, ap);
    va_end(ap);
    lock_guard_t g(&mqtt_lock);
    if (tn < 0 || tn >= (int) sizeof topic) return drop("its topic is longer than 127 characters", event);
    // A cut member text would be broken JSON.
    if (mn < 0 || mn >= (int) sizeof members) return drop("its members are longer than 1023 characters", event);

    char payload[2048];
    long now = (long) time(nullptr);
    if (mn == 0) snprintf(payload, sizeof payload, "{\"timestamp\": \"%ld\", \"server\": \"%s\"}", now, client_id);
    else snprintf(payload, sizeof payload, "{\"timestamp\": \"%ld\", \"server\": \"%s\", %s}", now, client_id, members);

    if (state == MQ_CONNECTING) {
        if ((int) waiting.size() >= queue_limit) return drop("the broker has not answered yet and the queue is full", event, true);
        waiting.emplace_back(topic, payload);
        return;
    }
    if (state != MQ_CONNECTED) return;
    if (in_flight >= queue_limit) return drop("the broker is slow and the send queue is full", event, true);
    if (dropped_run) {
        log_printf("[MQTT] %u events dropped while the send queue was full\n", dropped_run);
        dropped_run = 0;
    }
    int err;
    if (!send_now(topic, payload, &err)) fail_locked("publish failed", mosquitto_strerror(err));
}

bool mqtt_publishing() { return state == MQ_CONNECTED; }

unsigned mqtt_dropped() { return dropped_total; }

void mqtt_set_queue_limit(int events) { queue_limit = events; }

void mqtt_client_reset() {
    stopping = true;
    if (worker) {
        worker->join();
        delete worker;
        worker = nullptr;
    }
    if (mosq) {
        mosquitto_disconnect(mosq);
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
    waiting.clear();
    in_flight = 0;
    dropped_total = 0;
    dropped_run = 0;
    queue_limit = 10000;
    state = MQ_OFF;
}
