// The network services' per-event costs: one SpyServer I/Q message of a 512-sample block,
// and one MQTT publish against Debian's mosquitto on loopback, running and stalled
// (SIGSTOP: the broker reads nothing, the publisher queues and then drops with a count).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/globals.h"
#include "net/mqtt.h"
#include "pkgs/sdrpp_server/sdrpp_proto.h"
#include "support/board.h"
#include "support/log.h"
#include "support/task.h"

// Times the building of one I/Q message in memory, with no socket, and bursts of 1000 MQTT events
// sent through the real client to a private broker process. For MQTT the order matters: the broker
// starts, a fresh configuration tree names its port, the client connects, and only then may the
// broker be stopped. The client is reset before the broker object goes out of scope and kills its
// process.
static void BM_SdrppIqMessage(benchmark::State &state) {
    const int n = 512;
    std::vector<float> iq(2 * n);
    for (int i = 0; i < 2 * n; i++) iq[i] = 1.5f * std::sin(0.01f * (float) i);
    std::vector<u1_t> msg(SPYSERVER_HEADER_BYTES + 4 * n);
    u32 seq = 0;
    for (auto _ : state) {
        sdrpp_iq_message(msg.data(), seq++, iq.data(), n);
        benchmark::DoNotOptimize(msg.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Rate plus invert gives seconds per message: 1000000 messages in 2 s yield 2e-6.
    state.counters["us/block"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate |
                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_SdrppIqMessage)->Unit(benchmark::kMicrosecond);

namespace {
// Owns the child process and its temporary directory. The destructor copes with a start() that
// failed early, as pid and dir then keep their initial values.
struct Broker {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    bool start() {
        char tmpl[] = "/tmp/sondrel-bench-mqtt-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        // Spreads simultaneous runs over ports 20000 to 39999; pid 54321 gives 34321.
        port = 20000 + getpid() % 20000;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the fork. Started as root, mosquitto would otherwise switch to an unprivileged user, who
        // can't enter the mkdtemp directory.
        std::ofstream(dir + "/m.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                       << (geteuid() == 0 ? "user root\n" : "");
        pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stderr);
            execlp("mosquitto", "mosquitto", "-c", (dir + "/m.conf").c_str(), (char *) nullptr);
            // Reached only if exec fails; _exit skips the exit handlers and stdio buffers
            // inherited from the benchmark. The parent still returns true, and the failure shows
            // up later as a connection timeout.
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    ~Broker() {
        if (pid > 0) {
            // The stalled run leaves the broker stopped, so it is resumed, killed and then reaped
            // by waitpid.
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// Tasks and logging are set up once per process, but each call builds a new root and reloads both
// configurations, because the broker's port can change.
bool connect_to(Broker &b) {
    static bool once = [] {
        tasks_init();
        log_save_init();
        return true;
    }();
    (void) once;
    char root[] = "/tmp/sondrel-bench-root-XXXXXX";
    if (!mkdtemp(root)) return false;
    board_set_root(root, true);
    std::system((std::string("mkdir -p ") + root + "/root/config " + root + "/media/mmcblk0p1/config").c_str());
    std::ofstream(std::string(root) + "/root/config/sondrel.json") << "{}";
    std::ofstream(std::string(root) + "/root/config/admin.json")
        << "{\"mqtt_server\":\"127.0.0.1\", \"mqtt_port\":" << b.port << "}";
    cfg_reset_for_test(cfg);
    cfg_reset_for_test(adm);
    cfg_init(cfg, 0);
    cfg_init(adm, 0);
    mqtt_client_init();
    // Polls for up to about 5 s (500 waits of 10 ms).
    for (int i = 0; i < 500 && !mqtt_publishing(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mqtt_publishing();
}
}  // namespace

// arg 0: the broker reads; 1: the broker is stopped for the whole burst of 1000 events.
static void BM_MqttPublishBurst(benchmark::State &state) {
    Broker b;
    if (!b.start() || !connect_to(b)) {
        state.SkipWithError("mosquitto did not start or take the connection");
        mqtt_client_reset();
        return;
    }
    // Stopped only once connected; the kernel keeps a stopped process's sockets open, so the
    // client sees a silent peer, not a closed one.
    if (state.range(0)) kill(b.pid, SIGSTOP);
    // Taken as a baseline so that earlier drops don't count.
    unsigned dropped0 = mqtt_dropped();
    long events = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++)
            mqtt_publish_event("FT8", "\"call\": \"DL1ABC\", \"grid\": \"JO62\", \"seq\": %d", i);
        events += 1000;
    }
    state.counters["dropped"] = (double) (mqtt_dropped() - dropped0);
    state.counters["events"] = (double) events;
    state.counters["us/event"] =
        benchmark::Counter((double) events, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mqtt_client_reset();
}
// Fixed at 20 iterations, so both cases publish 20000 events and their drop counts compare
// directly.
BENCHMARK(BM_MqttPublishBurst)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(20);
