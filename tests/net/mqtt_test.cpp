// The MQTT publisher against Debian's mosquitto on loopback, with mosquitto_sub as the
// listener: topics and exact payloads, refused credentials, a broker that dies or stalls,
// a broker that cannot be resolved, members at their limit, and many publishing threads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "init/globals.h"
#include "net/mqtt.h"
#include "support/log.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"
#include "tests/net/mqtt_fixture.h"

namespace {

// The two device_dna words set in SetUp, as hex digits one after the other: 0x5a5a0123 and
// 0x456789ab.
const char *const kId = "5a5a0123456789ab";

// The broker is a member, so it outlives TearDown and the client is reset before the broker is
// destroyed. Each test starts the broker itself, as some need a password, a given port or no
// broker.
class NetMqtt : public CfgTest {
  protected:
    mqttfix::Broker broker;
    void SetUp() override {
        CfgTest::SetUp();
        device_dna[0] = 0x5a5a0123;
        device_dna[1] = 0x456789ab;
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        mqtt_client_reset();
        CfgTest::TearDown();
    }
    // Loads a configuration naming the broker and starts the client, without waiting for the
    // connection; connected() does that. The extra text follows the port number directly, so it
    // has to begin with a comma.
    void connect_to(const std::string &server, int port, const std::string &extra = "") {
        reset_all();
        load("{}", "{\"mqtt_server\":\"" + server + "\", \"mqtt_port\":" + std::to_string(port) + extra + "}");
        mqtt_client_init();
    }
    bool connected() {
        return testutil::wait_for([] { return mqtt_publishing(); }, 10000);
    }
    // Adds up the three kinds of failure line, so a test expecting 1 also proves that one failure
    // is not reported in two ways.
    int failure_lines() {
        return mgtest::log_count("[MQTT] publish failed") + mgtest::log_count("[MQTT] connection lost") +
               mgtest::log_count("[MQTT] error");
    }
};

// With no server configured an event is ignored silently: it is neither logged nor counted as
// dropped.
TEST_F(NetMqtt, NoBrokerSetPublishesNothing) {
    load("{}", "{}");
    mqtt_client_init();
    mqtt_publish_event("start", "%s", "");
    EXPECT_FALSE(mqtt_publishing());
    EXPECT_EQ(mgtest::log_count("[MQTT]"), 0);
    EXPECT_EQ(mqtt_dropped(), 0u);
}

TEST_F(NetMqtt, EachEventOnItsTopicWithTheExactPayload) {
    ASSERT_TRUE(broker.start());
    // The subscriber has to stand before the client connects, or the first event could pass before
    // anyone listens.
    mqttfix::Sub sub;
    ASSERT_TRUE(sub.start(broker));
    // Taken before the first event and matched by t1 after the last, so each time stamp has to lie
    // between the two.
    time_t t0 = time(nullptr);
    connect_to("127.0.0.1", broker.port);
    // Published before the broker has answered: held and sent once it has.
    mqtt_publish_event("start", "%s", "");
    ASSERT_TRUE(connected());
    EXPECT_EQ(mgtest::log_count(std::string("[MQTT] client id: ") + kId), 1);
    EXPECT_EQ(mgtest::log_count("[MQTT] client connected to 127.0.0.1:" + std::to_string(broker.port)), 1);
    // The format rounds to whole numbers, so 41.6 arrives as 42 and 3.2 as 3.
    mqtt_publish_event("stat", "\"temp\":%.0f, \"cpu\": %.0f", 41.6, 3.2);
    mqtt_publish_event("FT8", "%s", "\"call\": \"DL1ABC\", \"grid\": \"JO62\", \"freq\": 14074512, \"snr\": -12");
    mqtt_publish_event("FT4", "%s", "\"call\": \"K1JT\", \"snr\": 3");
    mqtt_publish_event("WSPR", "%s", "\"call\": \"G4ABC\", \"grid\": \"IO91\", \"dBm\": 37");
    mqtt_publish_event("stop", "%s", "");
    ASSERT_TRUE(testutil::wait_for([&] { return sub.lines().size() >= 6; }, 10000)) << sub.text();
    ASSERT_TRUE(sub.probe("end"));  // and nothing more
    time_t t1 = time(nullptr);

    struct {
        const char *topic, *members;
    } want[] = {
        {"start", ""},
        {"stat", "\"temp\":42, \"cpu\": 3"},
        {"FT8", "\"call\": \"DL1ABC\", \"grid\": \"JO62\", \"freq\": 14074512, \"snr\": -12"},
        {"FT4", "\"call\": \"K1JT\", \"snr\": 3"},
        {"WSPR", "\"call\": \"G4ABC\", \"grid\": \"IO91\", \"dBm\": 37"},
        {"stop", ""},
    };
    std::vector<std::string> got = sub.lines();
    ASSERT_EQ(got.size(), std::size(want)) << sub.text();
    // The time stamp cannot be known beforehand, so it is taken from the received line, checked
    // against t0 and t1, and put into the expected payload. The whole line can then be compared
    // exactly.
    std::regex stamp(R"re("timestamp": "(\d+)")re");
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(got[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got[i], m, stamp));
        long ts = std::stol(m[1]);
        EXPECT_GE(ts, (long) t0);
        EXPECT_LE(ts, (long) t1);
        // Events without members, such as start and stop, must end after the server id with no
        // comma left hanging.
        std::string payload = "{\"timestamp\": \"" + m[1].str() + "\", \"server\": \"" + kId + "\"" +
                              (*want[i].members ? std::string(", ") + want[i].members : "") + "}";
        EXPECT_EQ(got[i], std::string("pelion/") + kId + "/" + want[i].topic + " " + payload);
        auto j = nlohmann::json::parse(payload);
        EXPECT_EQ(j["server"], kId);
    }
    EXPECT_EQ(mqtt_dropped(), 0u);
}

TEST_F(NetMqtt, RefusedCredentialsGiveOneErrorLineAndNoPublish) {
    ASSERT_TRUE(broker.start(true));
    mqttfix::Sub sub;
    // The subscriber logs in with the broker's own good credentials, so an empty result means that
    // the client sent nothing, not that nobody could listen.
    ASSERT_TRUE(sub.start(broker));
    connect_to("127.0.0.1", broker.port, ", \"mqtt_user\":\"rx\", \"mqtt_password\":\"wrong\"");
    mqtt_publish_event("start", "%s", "");  // waits for the answer, then goes with the refusal
    ASSERT_TRUE(testutil::wait_for([&] { return failure_lines() > 0; }, 10000));
    EXPECT_EQ(mgtest::log_count("[MQTT] error: Connection Refused: not authorised"), 1);
    // After the refusal these 20 events are ignored: the failure lines stay at 1 and the drop
    // count stays at the one event that was waiting.
    for (int i = 0; i < 20; i++) mqtt_publish_event("stat", "\"temp\":%d, \"cpu\": %d", i, i);
    EXPECT_FALSE(mqtt_publishing());
    ASSERT_TRUE(sub.probe("end"));
    EXPECT_TRUE(sub.lines().empty()) << sub.text();
    EXPECT_EQ(failure_lines(), 1);
    EXPECT_EQ(mqtt_dropped(), 1u);  // the start event, counted

    // The right password connects.
    mqtt_client_reset();
    mgtest::log_mark();
    connect_to("127.0.0.1", broker.port, ", \"mqtt_user\":\"rx\", \"mqtt_password\":\"good\"");
    ASSERT_TRUE(connected());
    mqtt_publish_event("start", "%s", "");
    EXPECT_TRUE(testutil::wait_for([&] { return sub.lines().size() == 1; }, 10000)) << sub.text();
}

TEST_F(NetMqtt, AKilledBrokerGivesOneFailureLineAndSilenceAfter) {
    ASSERT_TRUE(broker.start());
    connect_to("127.0.0.1", broker.port);
    ASSERT_TRUE(connected());
    broker.kill_now();
    // The loss may be noticed only some time after the kill, so events go on being published until
    // the client says it has stopped.
    ASSERT_TRUE(testutil::wait_for(
        [] {
            mqtt_publish_event("stat", "\"temp\":%d, \"cpu\": %d", 1, 2);
            return !mqtt_publishing();
        },
        10000));
    // A broker on the same port again: no reconnection, nothing more is sent.
    ASSERT_TRUE(broker.start(false, broker.port));
    // Started only now, since a subscriber of the killed broker would have lost its connection
    // too.
    mqttfix::Sub sub;
    ASSERT_TRUE(sub.start(broker));
    for (int i = 0; i < 50; i++) mqtt_publish_event("stat", "\"temp\":%d, \"cpu\": %d", i, i);
    ASSERT_TRUE(sub.probe("end"));
    EXPECT_TRUE(sub.lines().empty()) << sub.text();
    EXPECT_EQ(failure_lines(), 1);
    EXPECT_FALSE(mqtt_publishing());
}

// A "broker" that answers the CONNECT with what is not MQTT, then closes or keeps still:
// the one line says what failed (before: "error: Success").
TEST_F(NetMqtt, ABrokerAnsweringGarbageIsNamed) {
    // Covers both endings: the connection closes right after the junk, or stays open for another
    // 1.5 seconds.
    for (bool close_after : {true, false}) {
        SCOPED_TRACE(close_after);
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lfd, (sockaddr *) &a, sizeof a), 0);
        // Listening starts before the client does, so its connection is queued even if the peer
        // thread has not reached accept yet.
        ASSERT_EQ(listen(lfd, 1), 0);
        socklen_t len = sizeof a;
        // The port was bound as 0, so the number the kernel chose is read back for the client.
        getsockname(lfd, (sockaddr *) &a, &len);
        std::thread peer([&] {
            int c = accept(lfd, nullptr, nullptr);
            char buf[256];
            (void) !read(c, buf, sizeof buf);
            // Sent without the terminating zero, 28 bytes in all.
            const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            (void) !write(c, junk, sizeof junk - 1);
            if (close_after) close(c);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (!close_after) close(c);
        });
        // Marks the log anew in each round, so that the failure line of the first is not counted
        // in the second.
        mgtest::log_mark();
        connect_to("127.0.0.1", ntohs(a.sin_port));
        // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends
        // the whole program.
        EXPECT_TRUE(testutil::wait_for([&] { return failure_lines() == 1; }, 15000));
        // The thread uses the listening socket, so it has to finish before that is closed.
        peer.join();
        close(lfd);
        EXPECT_EQ(mgtest::log_count("Success"), 0);
        EXPECT_EQ(mgtest::log_count("[MQTT] error: the broker's answer to CONNECT"), 1);
        mqtt_client_reset();
    }
}

// Names under .invalid are reserved and never resolve, so the failure does not depend on the
// network the test runs in.
TEST_F(NetMqtt, ABrokerThatCannotBeResolvedNeverHoldsStartUp) {
    // Returns at once: the look-up runs on the publisher's thread, and so do the events.
    connect_to("no-such-broker.invalid", 1883);
    mqtt_publish_event("start", "%s", "");
    EXPECT_FALSE(mqtt_publishing());
    EXPECT_TRUE(testutil::wait_for([] { return mgtest::log_count("[MQTT] Failed to open socket (getaddrinfo)") > 0; },
                                   20000));
    mqtt_publish_event("stat", "%s", "\"temp\":1, \"cpu\": 1");
    EXPECT_FALSE(mqtt_publishing());
}

TEST_F(NetMqtt, MembersCutAtTheirLimitDropTheEvent) {
    ASSERT_TRUE(broker.start());
    mqttfix::Sub sub;
    ASSERT_TRUE(sub.start(broker));
    connect_to("127.0.0.1", broker.port);
    ASSERT_TRUE(connected());
    // "\"x\": \"" + n characters + "\"" is n + 7 characters of members.
    for (int len : {1023, 1024, 5000}) {
        // A length of 1023 gives 1016 characters and just fits. 1024 is one too many, and it is
        // dropped whole, as a cut payload would not be valid JSON.
        std::string v(len - 7, 'a');
        mqtt_publish_event("FT8", "\"x\": \"%s\"", v.c_str());
    }
    // Serves as an end mark: events of one connection arrive in order, so once stop is here
    // nothing sent before it is still on its way.
    mqtt_publish_event("stop", "%s", "");
    ASSERT_TRUE(testutil::wait_for([&] { return sub.text().find("/stop ") != std::string::npos; }, 10000));
    std::vector<std::string> got = sub.lines();
    ASSERT_EQ(got.size(), 2u);
    // The topic holds no space, so the payload starts after the first one.
    std::string payload = got[0].substr(got[0].find(' ') + 1);
    auto j = nlohmann::json::parse(payload);
    EXPECT_EQ(j["x"].get<std::string>().size(), 1016u);
    EXPECT_EQ(mgtest::log_count("[MQTT] event FT8 dropped: its members are longer than 1023 characters"), 2);
    EXPECT_EQ(mqtt_dropped(), 2u);
    EXPECT_TRUE(mqtt_publishing());
}

TEST_F(NetMqtt, EightThreadsOfAThousandEventsArriveWhole) {
    ASSERT_TRUE(broker.start());
    mqttfix::Sub sub;
    ASSERT_TRUE(sub.start(broker));
    connect_to("127.0.0.1", broker.port);
    ASSERT_TRUE(connected());
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([t] {
            for (int i = 0; i < 1000; i++)
                mqtt_publish_event("FT8", "\"thread\": %d, \"seq\": %d, \"text\": \"%s\"", t, i, "CQ DL1ABC JO62");
        });
    for (auto &x : th) x.join();
    ASSERT_TRUE(testutil::wait_for([&] { return sub.lines().size() >= 8000; }, 30000)) << sub.lines().size();
    // A set of thread and sequence pairs, so an event that arrived twice cannot make up for a lost
    // one: 8000 lines with one repeat give only 7999 pairs.
    std::set<std::pair<int, int>> seen;
    for (const std::string &l : sub.lines()) {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // topic prefix. A line mixed from two events would fail here or in the parse below.
        ASSERT_EQ(l.rfind(std::string("pelion/") + kId + "/FT8 ", 0), 0u) << l;
        auto j = nlohmann::json::parse(l.substr(l.find(' ') + 1));
        EXPECT_EQ(j["text"], "CQ DL1ABC JO62");
        seen.insert({j["thread"].get<int>(), j["seq"].get<int>()});
    }
    EXPECT_EQ(seen.size(), 8000u);
    EXPECT_EQ(mqtt_dropped(), 0u);
}

// A broker that stops reading: the caller never waits, and every event either arrives or
// is counted as dropped with a log line.
TEST_F(NetMqtt, ABurstAgainstAStalledBrokerIsNotLostUncountedNorBlocksTheCaller) {
    ASSERT_TRUE(broker.start());
    mqttfix::Sub sub;
    ASSERT_TRUE(sub.start(broker));
    connect_to("127.0.0.1", broker.port);
    ASSERT_TRUE(connected());
    // A small limit lets the burst of 1000 events overrun the queue.
    mqtt_set_queue_limit(100);
    // The stopped broker reads nothing, but the kernel still takes data for its socket until the
    // buffers are full. The broker resumes only after the loop, so a publish call that waited for
    // it would hang the test.
    broker.pause();
    std::string big(900, 'z');
    for (int i = 0; i < 1000; i++) mqtt_publish_event("WSPR", "\"seq\": %d, \"pad\": \"%s\"", i, big.c_str());
    broker.resume();
    // Read after the last publish call of the burst, so the events to wait for are known: with 400
    // dropped, exactly 600 have to arrive.
    unsigned dropped = mqtt_dropped();
    ASSERT_TRUE(sub.probe("end"));
    ASSERT_TRUE(testutil::wait_for([&] { return sub.lines().size() + dropped >= 1000; }, 20000))
        << sub.lines().size() << " + " << dropped;
    EXPECT_EQ(sub.lines().size() + dropped, 1000u);
    // Socket buffers differ between systems and may take enough for nothing to be dropped, so the
    // log is checked only if something was.
    if (dropped) {
        // Each run of drops is logged at its start and counted once there is room again.
        mqtt_publish_event("WSPR", "%s", "\"seq\": 1000");
        int runs = mgtest::log_count("[MQTT] event WSPR dropped: the broker is slow and the send queue is full");
        EXPECT_GE(runs, 1);
        // Each run has one line at its start and one at its end, so the two counts have to agree.
        EXPECT_EQ(mgtest::log_count(" events dropped while the send queue was full"), runs);
    }
    EXPECT_TRUE(mqtt_publishing());
}

}  // namespace
