// Client message framing over a real WebSocket on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "init/globals.h"
#include "rx/conn.h"
#include "support/log.h"
#include "rx/send_msg.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

// Checks what the send functions put on the wire and in the log. The fixture starts a web server,
// connects a real client and points a hand-made record at the server's side of that connection; a
// test sends through the record and reads the frame back with next(). Frames arrive in the order
// sent, so a dropped message is shown by sending a marker after it and reading the marker first.
// The handler sets cur_mc and closed while the test polls them, which is why both are atomic.
std::atomic<web_conn *> cur_mc;
std::atomic<int> closed;

int handler(web_conn *mc, mg_event ev) {
    if (ev == MG_AUTH) return MG_TRUE;
    if (ev == MG_WS_CONNECT) cur_mc = mc;
    if (ev == MG_CLOSE) closed++;
    return ev == MG_REQUEST ? MG_TRUE : MG_FALSE;
}

// Owns one record with no task behind it, so a test can take commands from its queue itself.
class RxSendMsg : public ::testing::Test {
  protected:
    void SetUp() override {
        port = s.listen_local();
        ASSERT_GT(port, 0);
        s.start();
        // Reset before connecting, so that the wait below ends on this test's connection and not
        // on a pointer left by the one before.
        cur_mc = nullptr;
        closed = 0;
        fd = ws_connect(port, "/1/SND");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testutil::wait_for([] { return cur_mc.load() != nullptr; }));
        c = std::make_unique<conn_t>();
        memset(c.get(), 0, sizeof(conn_t));
        c->magic = CONN_MAGIC;
        c->valid = 1;
        c->type = STREAM_SOUND;
        c->mc = cur_mc;
        // The queues are set up with the web connection, so c->mc has to be filled in first.
        ndesc_init(&c->c2s, c->mc);
        ndesc_init(&c->s2c, c->mc);
        saved_rx_chans = rx_chans;
    }
    void TearDown() override {
        cmd_debug = false;
        rx_chans = saved_rx_chans;
        // The channel table outlives the fixture, so no entry may keep pointing at c.
        for (auto &ch : rx_channels) ch.conn = nullptr;
        conn_queues_purge(c.get());
        if (fd >= 0) ws_close_fd(fd);
    }
    std::string next() {
        ws_frame_t f;
        if (!ws_read(fd, f)) return "<none>";
        EXPECT_EQ(f.opcode, 2);
        return f.payload;
    }
    // A frame from a record that can send, to show that nothing came before it.
    void marker() { send_msg(c.get(), false, "marker"); }
    Server s{handler};
    int port = 0, fd = -1, saved_rx_chans = 0;
    std::unique_ptr<conn_t> c;
};

}  // namespace

TEST_F(RxSendMsg, PayloadFormats) {
    const char d1[] = {1, 2, 3}, d2[] = {'x', 'y'};
    // Four bytes of tag, one command byte, then the data: 5 bytes with none, 4 + 1 + 3 = 8 with
    // three, 10 with a second block of two.
    send_msg_data(c.get(), false, 3, d1, 0);
    EXPECT_EQ(next(), std::string("DAT \x03", 5));
    send_msg_data(c.get(), false, 7, d1, 3);
    EXPECT_EQ(next(), std::string("DAT \x07\x01\x02\x03", 8));
    send_msg_data2(c.get(), false, 9, d1, 3, d2, 2);
    EXPECT_EQ(next(), std::string("DAT \x09\x01\x02\x03xy", 10));
    send_msg_encoded(c.get(), "MSG", "x", "%s", "a b");
    EXPECT_EQ(next(), "MSG x=a%20b");
    send_msg(c.get(), false, "MSG n=%d", 42);
    EXPECT_EQ(next(), "MSG n=42");
    send_msg_buf(c.get(), "raw\0bytes", 9);
    EXPECT_EQ(next(), std::string("raw\0bytes", 9));
    send_msg_mc(c->mc, false, "MSG mc=%s", "1");
    EXPECT_EQ(next(), "MSG mc=1");
    // Encoding works on UTF-8 bytes: é is c3 a9 and & is 26, in lower-case hex.
    send_msg_mc_encoded(c->mc, "EXT", "t", "%s", "é&");
    EXPECT_EQ(next(), "EXT t=%c3%a9%26");
    std::string longtext(3000, 'L');  // longer than the stack buffer
    send_msg(c.get(), false, "%s", longtext.c_str());
    EXPECT_EQ(next(), longtext);
    // Null name or format: nothing.
    send_msg_encoded(c.get(), "MSG", nullptr, "%s", "v");
    send_msg_encoded(c.get(), "MSG", "n", nullptr);
    marker();
    EXPECT_EQ(next(), "marker");
}

TEST_F(RxSendMsg, DroppedForLoopbackClosedOrForeignRecords) {
    c->internal_conn = 1;
    send_msg(c.get(), false, "internal");
    send_msg_data(c.get(), false, 1, "x", 1);
    c->internal_conn = 0;
    web_conn *mc = c->mc;
    c->mc = nullptr;
    send_msg(c.get(), false, "no socket");
    c->mc = mc;
    // A web connection that carries another record is not ours to write to.
    conn_t other{};
    mc->connection_param = &other;
    send_msg(c.get(), false, "foreign");
    mc->connection_param = c.get();
    marker();
    EXPECT_EQ(next(), "marker");
    mc->connection_param = nullptr;
    // Closed socket: the record still names the old web connection; nothing breaks.
    ws_close_fd(fd);
    // Keeps TearDown from closing the same descriptor a second time.
    fd = -1;
    ASSERT_TRUE(testutil::wait_for([] { return closed.load() == 1; }));
    send_msg(c.get(), false, "after close");
    send_msg_encoded(c.get(), "MSG", "a", "%d", 1);
    send_msg_data(c.get(), true, 1, "x", 1);
}

TEST_F(RxSendMsg, ChannelSendsAndLoopbackCommands) {
    rx_chans = 4;
    // Channel -1 names no single channel: the result is -1 while none has a connection and 0 once
    // channel 2 does.
    EXPECT_EQ(snd_send_msg_encoded(-1, false, "MSG", "a", "%d", 1), -1);
    rx_channels[2].conn = c.get();
    EXPECT_EQ(snd_send_msg_encoded(-1, false, "MSG", "a", "%s", "x y"), 0);
    EXPECT_EQ(next(), "MSG a=x%20y");
    EXPECT_EQ(snd_send_msg_encoded(1, false, "MSG", "a", "%d", 1), -1);
    EXPECT_EQ(snd_send_msg_encoded(2, false, "MSG", "b", "%d", 2), 0);
    EXPECT_EQ(next(), "MSG b=2");
    snd_send_msg_data(2, false, 5, "z", 1);
    EXPECT_EQ(next(), std::string("DAT \x05z", 6));
    // Data is dropped for channel 3, which has no connection, for 99, which is past the four
    // channels, and for -1, which the encoded send accepts.
    snd_send_msg_data(3, false, 5, "z", 1);
    snd_send_msg_data(99, false, 5, "z", 1);
    snd_send_msg_data(-1, false, 5, "z", 1);
    marker();
    EXPECT_EQ(next(), "marker");

    internal_conn_send_cmd(c.get(), "SET mod=%s", "am");
    nbuf_t *nb;
    // The command lands in the record's incoming queue as if a client had sent it, and the result
    // is its length: SET mod=am is 10 characters.
    ASSERT_EQ(conn_queue_next(c.get(), &nb, false), 10);
    EXPECT_EQ(std::string(nb->buf, nb->len), "SET mod=am");
    conn_queue_done(c.get(), nb);
    c->valid = 0;
    internal_conn_send_cmd(c.get(), "SET x");
    internal_conn_send_cmd(nullptr, "SET x");
    c->valid = 1;
    internal_conn_send_cmd(c.get(), nullptr);
    // 0 means an empty queue: the invalid record, the null record and the null format queued
    // nothing.
    EXPECT_EQ(conn_queue_next(c.get(), &nb, false), 0);
}

TEST_F(RxSendMsg, TraceLinesShortenAndMaskSecrets) {
    cmd_debug = true;
    log_mark();
    // 200 characters: the trace shows the first four as the tag and counts the other 196. It
    // prints the first 80 and last 8 of those, so the B run at places 81 to 88 is cut and the Z
    // run shows.
    std::string text = "MSG " + std::string(196, 'a');
    text.replace(4 + 80, 8, "BBBBBBBB");
    text.replace(text.size() - 8, 8, "ZZZZZZZZ");
    send_msg(c.get(), false, "%s", text.c_str());
    EXPECT_EQ(next(), text);
    std::string want = std::string("T ") + TaskName() + " SND MSG 196 \"" + std::string(80, 'a') + "\" ... ZZZZZZZZ";
    EXPECT_EQ(log_count(want), 1) << want;
    EXPECT_EQ(log_count("BBBBBBBB"), 0);

    send_msg_data(c.get(), false, 3, "\n", 1);
    next();
    // The body is the command byte and the newline, 2 bytes, both shown as hex, so the message
    // stays on one log line.
    EXPECT_EQ(log_count("SND DAT 2 \"<03><0a>\""), 1);
    send_msg(c.get(), false, "abc");  // four bytes or fewer end the line early
    next();
    // The count is the length less four, here 3 - 4 = -1.
    EXPECT_EQ(log_count(" SND abc -1"), 1);
    send_msg(c.get(), false, "DATXYZ");  // fourth byte not a blank: a blank follows
    next();
    EXPECT_EQ(log_count(" SND DATX 2 \"YZ\""), 1);

    // Secrets: the key reaches the browser, never the log.
    send_msg(c.get(), true, "MSG authkey_cb=%s", "00112233deadbeef");
    EXPECT_EQ(next(), "MSG authkey_cb=00112233deadbeef");
    nbuf_enqueue(&c->c2s, "SET auth t=norva p=hunter2 ipl=1.2.3.4", 38);
    nbuf_t *nb;
    ASSERT_GT(conn_queue_next(c.get(), &nb, false), 0);
    // Masking may not touch the queued text, since the receiver needs the password as sent.
    EXPECT_EQ(std::string(nb->buf), "SET auth t=norva p=hunter2 ipl=1.2.3.4");
    conn_queue_done(c.get(), nb);
    EXPECT_EQ(log_count("deadbeef"), 0);
    EXPECT_EQ(log_count("hunter2"), 0);
    EXPECT_EQ(log_count("authkey_cb=***"), 2);  // the debug line and the trace
    // The count comes from the real command, 38 - 4 = 34, although the masked text is just 26
    // characters.
    EXPECT_EQ(log_count("< " + std::string(TaskName()) + " SND SET 34 \"auth t=norva p=*** ipl=***\""), 1);
    cmd_debug = false;
}

TEST_F(RxSendMsg, LoggerPathDoesNotRetakePrintLock) {
    // The logger hands each line to the admin console with send_msg_encoded while it
    // holds the Print lock; with the trace on, that must not try to log again.
    conn_t *adm = &conns[N_CONNS - 1];
    // The last table slot is borrowed for an admin record on the same socket, so the console line
    // comes back through next().
    conn_t saved = *adm;
    adm->valid = 1;
    adm->type = STREAM_ADMIN;
    adm->mc = c->mc;
    cmd_debug = true;
    std::atomic<bool> returned{false};
    // After a deadlock a join would never return, so the log call gets its own thread and 5 s. The
    // detach has to come before FAIL leaves the function, because destroying a joinable thread
    // ends the program.
    std::thread t([&] {
        log_admin_printf("console line\n");
        returned = true;
    });
    bool ok = testutil::wait_for([&] { return returned.load(); }, 5000);
    if (!ok) {
        t.detach();
        FAIL() << "log_printf deadlocked";
    }
    t.join();
    cmd_debug = false;
    *adm = saved;
    std::string f = next();
    EXPECT_EQ(f.rfind("MSG status_msg_text=", 0), 0u) << f;
    EXPECT_NE(f.find("console%20line"), std::string::npos) << f;
}
