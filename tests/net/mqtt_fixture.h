#pragma once
// Debian's mosquitto broker on a loopback port of its own, and mosquitto_sub writing what
// it receives ("topic payload" lines) to a file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace mqttfix {

inline pid_t spawn_sh(const std::string &cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) nullptr);
        _exit(127);
    }
    return pid;
}

inline void reap(pid_t *pid, int sig = SIGKILL) {
    if (*pid <= 0) return;
    kill(*pid, sig);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

inline bool port_open(int port) {
    int fd = mgtest::tcp_connect(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

struct Broker {
    std::string dir;
    int port = 0;
    pid_t pid = -1;
    bool auth = false;

    // With auth, only user "rx" with password "good" may connect.
    bool start(bool with_auth = false, int on_port = 0) {
        auth = with_auth;
        if (dir.empty()) dir = testutil::make_temp_dir("mosquitto");
        port = on_port ? on_port : testutil::free_port();
        std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\npersistence false\nlog_dest none\n";
        if (geteuid() == 0) conf += "user root\n";
        if (auth) {
            testutil::run("mosquitto_passwd -c -b '" + dir + "/passwd' rx good 2>/dev/null");
            conf += "allow_anonymous false\npassword_file " + dir + "/passwd\n";
        } else {
            conf += "allow_anonymous true\n";
        }
        std::ofstream(dir + "/mosquitto.conf") << conf;
        pid = spawn_sh("exec mosquitto -c '" + dir + "/mosquitto.conf' 2>'" + dir + "/broker.log'");
        return testutil::wait_for([&] { return port_open(port); }, 10000);
    }
    void kill_now() { reap(&pid); }
    void pause() { kill(pid, SIGSTOP); }
    void resume() { kill(pid, SIGCONT); }
    std::string creds() const { return auth ? " -u rx -P good" : ""; }
    ~Broker() {
        if (pid > 0) kill(pid, SIGCONT);
        reap(&pid);
    }
};

// Subscribes to "pelion/#" and to a probe topic; ready() once the subscription stands.
struct Sub {
    std::string file;
    pid_t pid = -1;
    const Broker *b = nullptr;

    bool start(const Broker &broker) {
        b = &broker;
        file = testutil::make_temp_dir("mosquitto-sub") + "/out";
        pid = spawn_sh("exec mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port) + broker.creds() +
                       " -v -t 'pelion/#' -t probe >'" + file + "' 2>&1");
        return probe("ready");
    }
    // Publishes a probe from another client and waits until it is back: everything the
    // broker had taken before it has reached the subscriber (one broker, one subscriber).
    bool probe(const std::string &tag) {
        return testutil::wait_for(
            [&] {
                testutil::run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(b->port) + b->creds() +
                              " -t probe -m '" + tag + "' 2>/dev/null");
                return text().find("probe " + tag + "\n") != std::string::npos;
            },
            10000);
    }
    std::string text() const {
        std::ifstream f(file);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The received "topic payload" lines, probes left out.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(text());
        std::string l;
        while (std::getline(ss, l))
            if (l.rfind("probe ", 0) != 0) out.push_back(l);
        return out;
    }
    ~Sub() { reap(&pid, SIGTERM); }
};

}  // namespace mqttfix
