// WebSocket side of the web server layer: handshake, frame format, concurrency, close,
// control frames, limits and handles that outlive their connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

using namespace mgtest;

namespace {

// Shared between the server's thread, which runs ws_handler, and the test's thread. The counters
// are atomic and got is guarded by mu. The plain fields have no lock: they are written before mc
// is stored, so a test may read them once it has seen mc non-null.
struct ws_state {
    std::atomic<web_conn *> mc{nullptr};
    std::string uri, remote_ip;  // copied in the poll thread
    int is_websocket = 0;
    std::atomic<int> closes{0}, frames{0}, close_frames{0};
    std::atomic<bool> echo_close{true};
    std::mutex mu;
    std::vector<std::string> got;
};
// The handler is a plain function without a context argument, so it finds the current test's state
// here. Null means that no test is running, and the handler then declines every event.
ws_state *st;

// The return value steers the server: MG_TRUE keeps a connection going, while MG_FALSE for a
// WebSocket frame makes the server end it once the queued output is out.
int ws_handler(web_conn *mc, mg_event ev) {
    if (!st) return MG_FALSE;
    switch (ev) {
        case MG_AUTH:
            return MG_TRUE;
        case MG_WS_CONNECT:
            st->uri = mc->uri;
            st->remote_ip = mc->remote_ip;
            st->is_websocket = mc->is_websocket;
            // Stored last, because open_ws waits for this pointer and the tests read the fields
            // above right after it. Storing it earlier would let them see half-filled strings.
            st->mc = mc;
            return MG_TRUE;
        case MG_CLOSE:
            // Ordinary HTTP connections report their end here too and must not disturb the count.
            if (mc->is_websocket) st->closes++;
            return MG_TRUE;
        case MG_REQUEST: {
            if (!mc->is_websocket) return MG_FALSE;
            // The low four bits of a frame's first byte are the opcode; FIN and the reserved bits
            // sit above them. For a close, 0x88 & 0x0f gives 8.
            int op = mc->wsbits & 0x0f;
            if (op == WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
                st->close_frames++;
                // What the request handler does: write the close back unchanged.
                if (st->echo_close) mg_websocket_write(mc, op, mc->content, mc->content_len);
                return MG_TRUE;
            }
            // Taken by length, since a binary payload may contain zero bytes.
            std::string p(mc->content, mc->content_len);
            {
                std::lock_guard<std::mutex> g(st->mu);
                st->got.push_back(p);
            }
            // Counted after the push, so a test that has waited for frames finds the payload
            // already in got.
            st->frames++;
            if (p == "exit") {
                mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, "bye", 3);
                return MG_FALSE;
            }
            // rfind with position 0 is a prefix test. "echo:still" is answered with "still", the
            // five bytes of the prefix being cut off.
            if (p.rfind("echo:", 0) == 0) mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, p.data() + 5, p.size() - 5);
            return MG_TRUE;
        }
        default:
            return MG_FALSE;
    }
}

// Gives each test a running server on a local port and a fresh state. The server is declared after
// the state it reports into, so it is destroyed first.
class MgWs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the server starts, as the handler may run from then on.
        st = &state;
        port = s.listen_local();
        ASSERT_GT(port, 0);
        s.start();
    }
    void TearDown() override {
        // The server stops before st is cleared, so that no event arrives while the pointer is
        // being taken away.
        s.stop();
        st = nullptr;
    }
    // Opens a WebSocket and waits until the server side is up.
    int open_ws(std::string *reply = nullptr) {
        // Cleared before connecting, or the wait below would be satisfied by the previous
        // connection and the caller would go on with the wrong one. For the same reason, two calls
        // must not run at once.
        state.mc = nullptr;
        int fd = ws_connect(port, "/12345/SND", reply);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(testutil::wait_for([&] { return state.mc.load() != nullptr; }));
        return fd;
    }
    ws_state state;
    Server s{ws_handler};
    int port = 0;
};

std::string hex(const std::string &s) {
    std::string o;
    char b[4];
    // The bytes must be unsigned: a negative char would be widened to an int and print as
    // "ffffffe8" instead of "e8", which the small buffer would then cut to "fff".
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        o += b;
    }
    return o;
}

}  // namespace

// A WebSocket's first data frame is due within the deadline, as a request is; once it
// came the stream is the program's to time out. A ping is no first frame.
TEST_F(MgWs, FirstFrameDueWithinTheDeadline) {
    // The limits are changed while the server is not running; the clients below then connect to
    // the same port as before.
    s.stop();
    mg_limits lim;
    lim.deadline_ms = 400;
    mg_set_limits(s.srv(), lim);
    s.start();
    // One client sends nothing, one sends a control frame and one sends data. Just the last has
    // met the deadline.
    int silent = open_ws(), pinger = open_ws(), talker = open_ws();
    ASSERT_TRUE(ws_send(talker, WEBSOCKET_OPCODE_TEXT, "hello"));
    // Taken after all three connections are open, so t0 plus 800 ms lies well past 400 ms for each
    // of them.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ws_send(pinger, WEBSOCKET_OPCODE_PING, "p"));
    ws_frame_t f;
    EXPECT_TRUE(ws_read(pinger, f, 2000));
    EXPECT_EQ(f.opcode, WEBSOCKET_OPCODE_PONG);
    EXPECT_FALSE(ws_read(silent, f, 3000));  // closed without a frame
    EXPECT_FALSE(ws_read(pinger, f, 3000));
    // A read that merely ran out of time would also fail. The elapsed time tells the two apart:
    // staying below 3 s means the server closed the connections.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    // Well past the deadline the talker is still served.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(800));  // the deadline is the subject
    ASSERT_TRUE(ws_send(talker, WEBSOCKET_OPCODE_TEXT, "echo:still"));
    ASSERT_TRUE(ws_read(talker, f, 2000));
    EXPECT_EQ(f.payload, "still");
    for (int fd : {silent, pinger, talker}) close(fd);
}

TEST_F(MgWs, HandshakeExactText) {
    std::string reply;
    int fd = open_ws(&reply);
    // The accept value is computed from the client's key, so this comparison holds as long as
    // ws_connect sends the same key every time.
    EXPECT_EQ(reply,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
    EXPECT_EQ(state.is_websocket, 1);
    EXPECT_EQ(state.uri, "/12345/SND");
    // An IPv4 client is reported in the IPv6-mapped form, which handlers that compare addresses
    // have to expect.
    EXPECT_EQ(state.remote_ip, "::ffff:127.0.0.1");
    ws_close_fd(fd);
}

TEST_F(MgWs, FrameHeadersByteExact) {
    int fd = open_ws();
    // The lengths sit on both sides of each change of format. The first byte is FIN 0x80 plus
    // opcode 2. Up to 125 the second byte is the length itself; 126 (7e) announces two length
    // bytes and 127 (7f) announces eight, high byte first. So 126 bytes give 7e 007e, and 65536 is
    // the first length to need the long form. The mask bit stays clear in frames from a server.
    struct {
        size_t len;
        const char *hdr;
    } cases[] = {
        {0, "8200"}, {125, "827d"}, {126, "827e007e"}, {65535, "827effff"}, {65536, "827f0000000000010000"},
    };
    for (auto &c : cases) {
        std::string payload(c.len, 'x');
        // The pattern runs through all 256 byte values before it repeats, so shifted or swapped
        // bytes show up where a constant fill would hide them.
        for (size_t i = 0; i < c.len; i++) payload[i] = (char) (i * 7);
        EXPECT_GT(mg_websocket_write(state.mc, WEBSOCKET_OPCODE_BINARY, payload.data(), payload.size()), 0u);
        ws_frame_t f;
        ASSERT_TRUE(ws_read(fd, f)) << c.len;
        EXPECT_EQ(hex(f.header), c.hdr) << c.len;
        EXPECT_EQ(f.payload, payload) << c.len;
    }
    // Opcode bits above 4 are masked off; FIN is always set.
    mg_websocket_write(state.mc, 0x11, "t", 1);
    ws_frame_t f;
    ASSERT_TRUE(ws_read(fd, f));
    // 0x11 & 0x0f leaves opcode 1, and with FIN that makes 0x81; 01 is the length.
    EXPECT_EQ(hex(f.header), "8101");
    ws_close_fd(fd);
}

TEST_F(MgWs, FramesAcceptedByPythonWebsockets) {
    // The server answers "go" with the five frame sizes; the peer library checks framing.
    std::thread sender([&] {
        // Once the client's frame has arrived, the connection is up and state.mc is set, since the
        // connect event comes before any frame. The predicate takes the lock because the server's
        // thread may be adding to got.
        testutil::wait_for([&] {
            std::lock_guard<std::mutex> g(state.mu);
            return !state.got.empty();
        });
        for (size_t n : {0, 125, 126, 65535, 65536}) {
            std::string p(n, 'a');
            mg_websocket_write(state.mc, WEBSOCKET_OPCODE_BINARY, p.data(), p.size());
        }
    });
    // max_size=None lifts the library's own limit on message size, and wait_for ends the script
    // after 10 seconds, so a missing frame fails the test instead of hanging it.
    std::string py = "import asyncio, websockets\n"
                     "async def main():\n"
                     "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(port) + "/1/SND', max_size=None) as ws:\n"
                     "        await ws.send(b'go')\n"
                     "        n = [len(await ws.recv()) for _ in range(5)]\n"
                     "        print(','.join(map(str, n)))\n"
                     "asyncio.run(asyncio.wait_for(main(), 10))\n";
    testutil::TempRoot root;
    root.write("/c.py", py);
    int rc = 0;
    // Standard error is merged in, so a Python traceback appears in the failure message.
    std::string out = testutil::run("/usr/bin/python3 " + root.path("/c.py") + " 2>&1", &rc);
    // Joined before any check can leave the test: destroying a thread that is still joinable
    // terminates the whole program.
    sender.join();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "0,125,126,65535,65536\n");
}

// Each payload names its thread and its number within that thread. Numbers must rise without a gap
// for each thread, while frames of different threads may mix freely.
TEST_F(MgWs, EightThreadsNoLossReorderOrInterleave) {
    int fd = open_ws();
    web_conn *mc = state.mc;
    const int kThreads = 8, kFrames = 10000;
    std::atomic<int> failed_writes{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            char buf[32];
            for (int i = 0; i < kFrames; i++) {
                // The tail changes the frame length from one number to the next: thread 2 sends
                // "2:3:yyyyyyyy" and then "2:4:x". Bytes of two frames running into each other
                // would break the parse or the tail check below.
                int n = snprintf(buf, sizeof(buf), "%d:%d:%s", t, i, i % 3 ? "x" : "yyyyyyyy");
                if (!mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, buf, n)) failed_writes++;
            }
        });
    std::vector<int> next(kThreads, 0);
    int total = 0, bad = 0;
    ws_frame_t f;
    // Reading goes on while the writers are at work. Otherwise unsent frames would pile up towards
    // the backlog cap, where writes are refused.
    while (total < kThreads * kFrames && ws_read(fd, f, 10000)) {
        int t = -1, i = -1;
        char tail[16] = "";
        // The order of the tests matters: t has to be parsed and found in range before it indexes
        // next. The width 15 leaves room for the terminator in tail.
        if (f.opcode != 2 || sscanf(f.payload.c_str(), "%d:%d:%15s", &t, &i, tail) != 3 || t < 0 || t >= kThreads ||
            i != next[t] || strcmp(tail, i % 3 ? "x" : "yyyyyyyy") != 0) {
            bad++;
            break;
        }
        next[t]++;
        total++;
    }
    for (auto &x : th) x.join();
    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_EQ(bad, 0) << "frame " << total << ": " << f.payload;
    EXPECT_EQ(total, kThreads * kFrames);
    ws_close_fd(fd);
}

// With echo on, the handler writes the close back itself; with echo off it writes nothing and the
// answer has to come from the server layer. The client must see the same single close in both
// cases.
TEST_F(MgWs, ClientCloseAnsweredOnceCloseEventOnce) {
    for (bool echo : {true, false}) {
        state.echo_close = echo;
        // Resetting is sound because the previous round waited for its close event, so no late one
        // can be counted in this round.
        state.closes = 0;
        state.close_frames = 0;
        int fd = open_ws();
        // The status code goes high byte first: 0x03e8 is 1000, a normal close.
        ASSERT_TRUE(ws_send(fd, WEBSOCKET_OPCODE_CONNECTION_CLOSE, std::string("\x03\xe8", 2)));
        ws_frame_t f;
        ASSERT_TRUE(ws_read(fd, f)) << echo;
        EXPECT_EQ(f.opcode, 8);
        EXPECT_EQ(hex(f.payload), "03e8");
        // Only one close comes back, then the server ends the connection.
        EXPECT_FALSE(ws_read(fd, f, 2000)) << "second frame opcode " << f.opcode;
        // The event is raised on the server's thread and may come slightly after the client has
        // seen the end, so it is waited for.
        EXPECT_TRUE(testutil::wait_for([&] { return state.closes.load() == 1; }));
        // A second close from the client finds the connection gone: nothing is handed on.
        ws_send(fd, WEBSOCKET_OPCODE_CONNECTION_CLOSE, "");
        EXPECT_EQ(read_all(fd, 500), "");
        EXPECT_EQ(state.closes.load(), 1);
        EXPECT_EQ(state.close_frames.load(), 1);
        ws_close_fd(fd);
    }
}

// A client frame with the first byte as given (masked unless said otherwise).
std::string raw_frame(u8 b0, const std::string &payload, bool masked = true) {
    // FIN, the reserved bits and the opcode are the caller's choice, which allows frames that a
    // correct client would not send.
    std::string f(1, (char) b0);
    size_t n = payload.size();
    u8 m = masked ? 0x80 : 0;
    if (n < 126) {
        f += (char) (m | n);
    } else {
        f += (char) (m | 126);
        // Just the two-byte length form is built, so payloads may have at most 65535 bytes. A
        // masked payload of 126 bytes starts with the length bytes fe 00 7e.
        f += (char) (n >> 8);
        f += (char) n;
    }
    if (masked) f.append(4, '\0');  // key 0: the payload goes as it is
    return f + payload;
}

TEST_F(MgWs, PingAnsweredPongIgnoredFragmentsPass) {
    int fd = open_ws();
    ws_send(fd, WEBSOCKET_OPCODE_PING, "abc");
    ws_frame_t f;
    ASSERT_TRUE(ws_read(fd, f));
    EXPECT_EQ(f.opcode, WEBSOCKET_OPCODE_PONG);
    EXPECT_EQ(f.payload, "abc");
    ws_send(fd, WEBSOCKET_OPCODE_PONG, "zz");
    // A fragmented message with a ping between its pieces.
    send_all(fd, raw_frame(0x02, "head") + raw_frame(0x89, "p") + raw_frame(0x80, "tail"));
    // The ping is answered between the two pieces, without waiting for the message to finish. This
    // being the next frame also shows that the unsolicited pong got no reply.
    ASSERT_TRUE(ws_read(fd, f));
    EXPECT_EQ(f.opcode, WEBSOCKET_OPCODE_PONG);
    // Acts as a fence: frames are handled in order, so once this reply is back the earlier ones
    // have been counted and the total below is final.
    ws_send(fd, WEBSOCKET_OPCODE_BINARY, "echo:after");
    ASSERT_TRUE(ws_read(fd, f));
    EXPECT_EQ(f.payload, "after");
    EXPECT_EQ(state.frames.load(), 3);  // the two pieces and the last frame
    ws_close_fd(fd);
}

TEST_F(MgWs, ProtocolErrorsClose1002) {
    // Each row breaks one rule. For the first byte, 0x81 is a valid final text frame; 0xc1 and
    // 0xa1 add reserved bits, 0x83 and 0x8b carry undefined opcodes, and 0x09 is a ping without
    // FIN. Control frames may hold 125 bytes at most. A close payload is either empty or a
    // two-byte code with UTF-8 text after it; 1005 (0x03ed) is a code that may not be sent.
    struct {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"unmasked", raw_frame(0x81, "hi", false)},
        {"rsv1 without an extension", raw_frame(0xc1, "hi")},
        {"rsv2", raw_frame(0xa1, "hi")},
        {"reserved data opcode", raw_frame(0x83, "x")},
        {"reserved control opcode", raw_frame(0x8b, "x")},
        {"fragmented ping", raw_frame(0x09, "x")},
        {"ping of 126 bytes", raw_frame(0x89, std::string(126, 'p'))},
        {"close of 65535 bytes", raw_frame(0x88, std::string(65535, 'c'))},
        {"close of one byte", raw_frame(0x88, "\x03")},
        {"close code 1005", raw_frame(0x88, "\x03\xed")},
        {"close reason not UTF-8", raw_frame(0x88, "\x03\xe8\xff")},
        {"continuation without a start", raw_frame(0x80, "x")},
        {"new message inside a fragmented one", raw_frame(0x01, "a") + raw_frame(0x81, "b")},
    };
    for (auto &r : rows) {
        state.frames = 0;
        state.closes = 0;
        int fd = open_ws();
        send_all(fd, r.bytes);
        ws_frame_t f;
        ASSERT_TRUE(ws_read(fd, f)) << r.what;
        EXPECT_EQ(f.opcode, WEBSOCKET_OPCODE_CONNECTION_CLOSE) << r.what;
        // 0x03ea is 1002, protocol error.
        EXPECT_EQ(hex(f.payload), "03ea") << r.what;
        EXPECT_FALSE(ws_read(fd, f, 2000)) << r.what << ": the connection ends";
        EXPECT_TRUE(testutil::wait_for([&] { return state.closes.load() == 1; })) << r.what;
        EXPECT_LE(state.frames.load(), 1) << r.what;  // only a first fragment gets through
        ws_close_fd(fd);
    }
}

TEST_F(MgWs, UpgradeNeedsKeyAndVersion) {
    // The rows have in turn no key, a key that is too short, an unsupported version, and no
    // version at all.
    for (std::string hdrs : {"Sec-WebSocket-Version: 13\r\n", "Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n",
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"}) {
        int fd = tcp_connect(port);
        send_all(fd, "GET /1/SND HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + hdrs + "\r\n");
        std::string r = read_all(fd, 2000);
        close(fd);
        // rfind returns 0 when the reply starts with this status line, so a 101 or an empty reply
        // fails.
        EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << hdrs << " -> " << r;
    }
    EXPECT_EQ(state.frames.load(), 0);
}

TEST_F(MgWs, PingFloodFromANonReaderStaysBounded) {
    int fd = open_ws();  // this client sends and never reads
    int flags = fcntl(fd, F_GETFL);
    // A blocking send would hang this thread as soon as the socket buffers are full, since the
    // client never reads the pongs.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // 125 bytes is the most a ping can carry, which makes the pongs as large as possible: 127
    // bytes with their header.
    std::string ping = raw_frame(0x89, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 512; i++) burst += ping;
    size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Ends after 3 seconds or 64 MiB, whichever comes first.
    while (std::chrono::steady_clock::now() < end && sent < (64u << 20)) {
        ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) sent += n;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Far more pongs were asked for than the cap holds.
    EXPECT_GT(sent, (size_t) MG_WS_SEND_CAP / 4);
    EXPECT_LE(mg_send_backlog(state.mc), (size_t) MG_WS_SEND_CAP);
    // Another client is served meanwhile.
    int fd2 = tcp_connect(port);
    // ws_handler declines plain requests, so the status does not matter. What counts is that an
    // answer arrives although the other client is not reading.
    send_all(fd2, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(read_all(fd2, 2000).find("HTTP/1.1"), std::string::npos);
    close(fd2);
    ws_close_fd(fd);
}

// 65535 bytes is the largest payload handed to the handler. One byte more is answered with close
// code 1009 and leaves the frame count at 1.
TEST_F(MgWs, InboundFrameSizeLimit) {
    int fd = open_ws();
    ASSERT_TRUE(ws_send(fd, WEBSOCKET_OPCODE_BINARY, std::string(65535, 'q')));
    ASSERT_TRUE(testutil::wait_for([&] { return state.frames.load() == 1; }));
    {
        std::lock_guard<std::mutex> g(state.mu);
        EXPECT_EQ(state.got[0].size(), 65535u);
    }
    ws_send(fd, WEBSOCKET_OPCODE_BINARY, std::string(65536, 'q'));
    ws_frame_t f;
    ASSERT_TRUE(ws_read(fd, f));
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(hex(f.payload), "03f1");  // 1009
    EXPECT_FALSE(ws_read(fd, f, 2000));
    EXPECT_TRUE(testutil::wait_for([&] { return state.closes.load() == 1; }));
    EXPECT_EQ(state.frames.load(), 1);
    ws_close_fd(fd);
}

// For "exit" the handler queues "bye" and then returns MG_FALSE. The queued bytes must still go
// out before the connection ends, and no further frame follows them.
TEST_F(MgWs, UnhandledFrameClosesAfterQueuedOutput) {
    int fd = open_ws();
    ws_send(fd, WEBSOCKET_OPCODE_BINARY, "exit");
    ws_frame_t f;
    ASSERT_TRUE(ws_read(fd, f));
    EXPECT_EQ(f.payload, "bye");
    EXPECT_FALSE(ws_read(fd, f, 2000));
    EXPECT_TRUE(testutil::wait_for([&] { return state.closes.load() == 1; }));
    ws_close_fd(fd);
}

// Connection objects are reused, so a kept pointer may later mean another client. A handle names
// one particular connection and stays dead after that connection has closed.
TEST_F(MgWs, StaleHandleAndPointerWriteNothing) {
    int fd = open_ws();
    web_conn *old = state.mc;
    mg_handle_t h = mg_conn_handle(old);
    ASSERT_NE(h, 0u);
    EXPECT_GT(mg_websocket_write_h(h, 2, "a", 1), 0u);
    ws_close_fd(fd);
    ASSERT_TRUE(testutil::wait_for([&] { return state.closes.load() == 1; }));
    EXPECT_EQ(mg_websocket_write_h(h, 2, "late", 4), 0u);
    EXPECT_EQ(mg_websocket_write(old, 2, "late", 4), 0u);
    EXPECT_EQ(mg_handle_conn(h), nullptr);
    // Open connections until one reuses the slot: the old handle still finds nothing and
    // the new client receives nothing from it.
    std::vector<int> fds;
    bool reused = false;
    for (int i = 0; i < 300 && !reused; i++) {
        // The clients stay open, so the slots they hold are not free and the search moves on until
        // the old one comes round again.
        int f2 = open_ws();
        fds.push_back(f2);
        reused = state.mc.load() == old;
    }
    ASSERT_TRUE(reused);
    EXPECT_NE(mg_conn_handle(old), h);
    EXPECT_EQ(mg_websocket_write_h(h, 2, "late", 4), 0u);
    // The bare pointer now addresses the newest client, so this write does get through. Since
    // "new" is the first frame that client reads, the "late" written through the old handle was
    // not delivered to it.
    mg_websocket_write(old, 2, "new", 3);
    ws_frame_t f;
    ASSERT_TRUE(ws_read(fds.back(), f));
    EXPECT_EQ(f.payload, "new");
    for (int x : fds) ws_close_fd(x);
}

TEST_F(MgWs, WritersRacingCloseNeverTouchFreedMemory) {
    // Writers keep writing through whatever connection is current while clients come and
    // go; run under the sanitizer builds this shows no use of freed memory.
    std::atomic<bool> stop{false};
    // Starts as 0, which is no connection's handle; writes through it must simply do nothing.
    std::atomic<mg_handle_t> cur{0};
    std::atomic<long> ok_writes{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&] {
            while (!stop) {
                // Loaded once into a local, as open_ws sets it back to null at any moment.
                // Checking and writing through two separate loads could pass null.
                web_conn *mc = state.mc.load();
                if (mc && mg_websocket_write(mc, 2, "racing", 6)) ok_writes++;
                mg_websocket_write_h(cur.load(), 2, "h", 1);
            }
        });
    for (int i = 0; i < 40; i++) {
        int fd = open_ws();
        cur = mg_conn_handle(state.mc.load());
        ws_frame_t f;
        // The result is ignored: the read merely gives the writers up to a second to hit this
        // connection before it goes away.
        ws_read(fd, f, 1000);
        ws_close_fd(fd);
    }
    stop = true;
    for (auto &x : th) x.join();
    // Without one successful write the race would not have been exercised at all.
    EXPECT_GT(ok_writes.load(), 0);
}

TEST_F(MgWs, SendBacklogIsCapped) {
    int fd = open_ws();  // this client never reads
    std::string big(16384, 'b');
    int accepted = 0;
    // 4000 writes of 16 KiB come to about 62 MiB, so a refusal has to come before the loop ends.
    for (int i = 0; i < 4000; i++) {
        if (!mg_websocket_write(state.mc, 2, big.data(), big.size())) break;
        accepted++;
        // A short pause after every 64 writes lets the server's thread move queued data into the
        // socket.
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(accepted, 4000);
    EXPECT_LE(mg_send_backlog(state.mc), (size_t) MG_WS_SEND_CAP);
    // The connection itself stays usable: control frames still go out.
    EXPECT_TRUE(mg_conn_open(state.mc));
    ws_close_fd(fd);
}
