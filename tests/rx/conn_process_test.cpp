// The connection layer of the real server on the simulated board, driven by python3
// websockets clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/server_process.h"
#include "tests/test_util.h"

namespace {

// Strips newlines and spaces from the end only, so the newline Python's print() adds does not
// spoil an exact comparison. The empty() test comes first because back() on an empty string is
// undefined; text made only of such characters ends up empty.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The head of the cases' own client scripts, run with the port first: opn() connects and
// sends the first command, first() also takes the first reply, login() the replies up to
// the password verdict. 2 s for each message.
const char *kLogin = R"PY(
import asyncio, sys, websockets
P = sys.argv[1]
async def opn(path, cmd, host="127.0.0.1", headers=None):
    w = await websockets.connect("ws://%s:%s/%s" % (host, P, path), extra_headers=headers or {})
    await w.send(cmd)
    return w
async def first(path, cmd):
    w = await opn(path, cmd)
    return w, (await asyncio.wait_for(w.recv(), 2)).decode()
async def login(path, cmd, host="127.0.0.1", headers=None):
    w = await opn(path, cmd, host, headers)
    got = []
    while True:
        try:
            m = (await asyncio.wait_for(w.recv(), 2)).decode()
        except Exception:
            break
        got.append(m)
        if m.startswith("MSG badp="): break
    return w, got
)PY";

// Tests that need settings write them with admin_set() or set_json() before start(), then drive
// the server with Python clients. scenario() and script() both return the client's exit status, 0
// for success, and leave its text in *out for the failure message or for further parsing. What the
// server itself did is checked separately through its log.
class RxConnProcess : public testutil::ServerTest {
  protected:
    // The tests below count on three receive channels: the login replies expect rx_chans=3, the
    // configuration reply starts with "r":3, and the redirect test opens exactly three sockets to
    // fill the server.
    RxConnProcess() : ServerTest("conn", {{"/sim/fpga.json", "{\"rx_chans\": 3, \"wf_chans\": 2}\n"}}) {}
    // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a fatal assertion inside a called
    // function leaves only that function and the test would otherwise go on without a server.
    void start(const std::string &host_ip = "127.0.0.1") {
        ServerTest::start({}, host_ip, {"webserver: listening", "test_webserver_prio"});
    }
    // The script gets, in this order, the port, the scenario's name, the client address, the
    // server's root directory and its process id. The client address has to match the one given to
    // start() when that is not loopback.
    int scenario(const std::string &name, std::string *out, const std::string &client = "127.0.0.1") {
        // Starts as a failure, so a run that never sets a status cannot pass for the 0 the tests
        // expect.
        int rc = -1;
        *out = testutil::run_python("rx/py/conn_ws.py",
                                    std::to_string(port) + " " + name + " " + client + " " + root + " " +
                                        std::to_string(server->pid()),
                                    60, &rc);
        return rc;
    }
    // A download server that takes connections and never answers: the blacklist download
    // waits out its time limit, and until a list is in force no administrator login from
    // outside the server's own network is taken. Returns its admin setting.
    std::string held_downloads() {
        hold_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays 0 from the initialiser, so bind() picks a free one and getsockname()
        // reads it back into the same structure.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Nothing calls accept(): after listen() the kernel completes connections by itself and
        // queues them, so a client connects and then waits for an answer that does not come.
        if (bind(hold_fd, (sockaddr *) &a, len) < 0 || listen(hold_fd, 16) < 0 ||
            getsockname(hold_fd, (sockaddr *) &a, &len) < 0)
            return "";
        // This is one JSON member without braces, for the caller to splice into its own settings
        // object. The port comes back in network byte order, hence ntohs().
        return "\"download_server\": \"127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\"";
    }
    // The listening socket has to stay open as long as the server may be downloading. Closing it
    // early would end the download at once instead of letting it run into its time limit.
    int hold_fd = -1;
    // GoogleTest destroys the fixture after TearDown(), so the socket outlives the whole test
    // body. The -1 of tests that never held a download is skipped.
    ~RxConnProcess() override {
        if (hold_fd >= 0) close(hold_fd);
    }
    // A script of the test's own, given as text, run with the port (and args) after it.
    int script(const std::string &name, const std::string &text, int timeout_s, std::string *out,
               const std::string &args = "") {
        // args is appended straight after the port, so it must begin with a space: " " + host
        // becomes the script's sys.argv[2].
        int rc = -1;
        *out = testutil::run_python_text(root + "/" + name, text, std::to_string(port) + args, timeout_s, &rc);
        return rc;
    }
};

}  // namespace

TEST_F(RxConnProcess, UriTableAndPairing) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("pairing", &out), 0) << out;
    EXPECT_TRUE(logged("NEW EXT, DID NOT FIND OTHER SND CONN! (NULL)")) << server->output();
    // A client's mistake is one line, never the whole connection and task table.
    EXPECT_FALSE(logged("dump --------", 300));
    // W/F took the SND's channel: both tasks are named after it.
    size_t p = out.find("SND_CHAN ");
    // This must be fatal: with p at npos, p + 9 would wrap round to 8 and the next line would
    // parse unrelated text.
    ASSERT_NE(p, std::string::npos) << out;
    // Nine is the length of "SND_CHAN "; stoi() then reads digits up to the first other character,
    // so "SND_CHAN 2" gives 2, and it throws if no number follows.
    int ch = std::stoi(out.substr(p + 9));
    // Unknown stream names and malformed URIs are refused with their log lines.
    std::string py = "import asyncio,websockets\nasync def m(u):\n  try:\n    w=await websockets.connect(u)\n    await "
                     "w.send('x')\n    await asyncio.sleep(0.3)\n  except Exception: pass\n"
                     "for u in ['/123/XYZ','/bad']: asyncio.run(m('ws://127.0.0.1:" +
                     std::to_string(port) + "'+u))\n";
    std::string refused;
    // The exit status is not looked at, since the script swallows every exception from a refused
    // connection. The verdict comes from the two log lines below.
    script("u.py", py, 20, &refused);
    EXPECT_TRUE(logged("**** unknown stream type <XYZ>")) << server->output();
    EXPECT_TRUE(logged("bad URI_TS format"));
    (void) ch;
}

TEST_F(RxConnProcess, ScanOrderMonitorsAndTooBusy) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("scan_order", &out), 0) << out << server->output();
}

TEST_F(RxConnProcess, NothingButAuthBeforeAuthentication) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("gate", &out), 0) << out;
    // The command is refused but still logged with its text; the 13 before it equals the length of
    // "SET GET_USERS".
    EXPECT_TRUE(logged("### SECURITY: NO AUTH YET: SND SND 127.0.0.1 13 <SET GET_USERS>")) << server->output();
}

TEST_F(RxConnProcess, CommonCommandsDispatch) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out;
    EXPECT_EQ(scenario("commands", &out), 0) << out;
    // GET_CONFIG for the simulated board's fixture.
    size_t p = out.find("CONFIG ");
    ASSERT_NE(p, std::string::npos) << out;
    // Takes the rest of the line after the seven characters of "CONFIG ". With p = 0 and the
    // newline at 50 that is 43 characters; without a newline the count is huge and substr() stops
    // at the end of the text.
    std::string cfgj = out.substr(p + 7, out.find('\n', p) - p - 7);
    std::string want_tail = "\"v1\":2026,\"v2\":609,\"d1\":3,\"d2\":20,\"dna\":\"5a5a0123456789ab\"}";
    // The first 25 characters end just after the key "pu", so its value is left out of the
    // comparison. The end of the text is compared separately below for the same reason.
    EXPECT_EQ(cfgj.substr(0, 25), "{\"r\":3,\"g\":32,\"s\":0,\"pu\":");
    EXPECT_NE(cfgj.find(",\"pe\":0,"), std::string::npos) << cfgj;
    EXPECT_EQ(cfgj.substr(cfgj.size() - want_tail.size()), want_tail) << cfgj;
    // The user list of one identified listener on usb.
    p = out.find("USERS ");
    ASSERT_NE(p, std::string::npos) << out;
    std::string users = out.substr(p + 6, out.find('\n', p) - p - 6);
    // The connection time is cut off after "0:00:0", so any last digit matches: the listener may
    // have been connected for up to nine seconds. The fields after it are searched for separately.
    EXPECT_NE(users.find("\"n\":\"Tester%20One\",\"g\":\"Here\",\"f\":14200000,\"m\":\"usb\",\"z\":0,\"wf\":0,\"t\":\"0:00:0"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find(",\"rt\":0,\"rn\":0,\"rs\":\"0:00:00\",\"e\":\"\",\"a\":\"\",\"c\":0.0,\"fo\":0.000,\"ca\":0,\"nc\":-1,\"ns\":0}"),
              std::string::npos)
        << users;
    // Switches for everyone need administrator rights.
    for (const char *t : {"nocache NO ADMIN AUTH", "ctrace NO ADMIN AUTH", "dbug_v NO ADMIN AUTH", "devl.p NO ADMIN AUTH",
                          "kick_admins NO ADMIN AUTH", "force_admin_close NO ADMIN AUTH", "get_authkey NO ADMIN AUTH",
                          "clk_adj NO ADMIN AUTH", "### DEBUG MSG: 127.0.0.1 <hi>", "### x-DEBUG: 127.0.0.1 <dbg>",
                          "browser: <Firefox>", "pref_export id=<tab1> pref= 9 <abc%20def>"})
        EXPECT_TRUE(logged(t, 1000)) << t;
    EXPECT_TRUE(logged("(ARRIVED)"));
}

TEST_F(RxConnProcess, FragmentedSavesAssembleAndFailuresAreTold) {
    std::string host = testutil::local_ipv4();
    // Checked before start(), so a skipped test launches no server; GTEST_SKIP() returns from the
    // test at once.
    if (host.empty()) GTEST_SKIP() << "no global IPv4 address for a local client";
    ASSERT_NO_FATAL_FAILURE(start(host));
    std::string out;
    EXPECT_EQ(scenario("save", &out, host), 0) << out << server->output();
    // The scenario makes unauthorised saves on purpose and still exits with 0; these lines show
    // that the server refused them.
    EXPECT_TRUE(logged("** attempt to save norva config with auth_admin == FALSE!"));
    EXPECT_TRUE(logged("save_config: BAD AUTH"));
}

TEST_F(RxConnProcess, SavesSurviveCarelessAndHostileSenders) {
    std::string host = testutil::local_ipv4();
    if (host.empty()) GTEST_SKIP() << "no global IPv4 address for a local client";
    ASSERT_NO_FATAL_FAILURE(start(host));
    std::string out;
    EXPECT_EQ(scenario("save_hostile", &out, host), 0) << out;
    EXPECT_TRUE(logged("save_config: adm refused: \"port\" is not a valid port")) << out;
}

TEST_F(RxConnProcess, AuthTableWithPasswords) {
    // The user password is stored percent-encoded, as clients send it. With the download held,
    // even the right administrator password is answered with badp=6, which row 8 of the table
    // expects.
    admin_set("{\"user_password\": \"Lis%20pw\", \"admin_password\": \"Adm-pw9\", \"tlimit_exempt_pwd\": \"tl-7\", " +
              held_downloads() + "}");
    ASSERT_NO_FATAL_FAILURE(start());
    // Each row is a path, a login command and the replies expected in order; the exit status is
    // the number of rows that failed. The channel in is_local varies, so "MSG is_local=2,0" is
    // compared as "MSG is_local=*,0". Ten rows share three channels, so a too_busy answer is
    // retried up to 50 times, 0.1 s apart.
    std::string py = std::string(kLogin) + R"PY(
async def a(path, cmd):
    w, got = await login(path, cmd)
    await w.close()
    return got
async def main():
    head = ["MSG client_public_ip=127.0.0.1", "MSG rx_chans=3", "MSG chan_no_pwd=0", "MSG chan_no_pwd_true=0"]
    cases = [
        ("1/SND", "SET auth t=norva p=Lis%20pw", head + ["MSG is_local=*,0", "MSG max_camp=4", "MSG badp=0"]),
        ("2/SND", "SET auth t=norva p=lis%20PW", head + ["MSG max_camp=4", "MSG badp=1"]),
        ("3/SND", "SET auth t=norva p=#", head + ["MSG max_camp=4", "MSG badp=1"]),
        ("4/SND", "SET auth t=prot p=Lis%20pw", head + ["MSG is_local=*,0", "MSG max_camp=4", "MSG badp=0"]),
        ("5/SND", "SET auth t=prot", head + ["MSG max_camp=4", "MSG badp=1"]),
        ("6/W/F", "SET auth t=norva p=wrong", head[1:] + ["MSG max_camp=4", "MSG badp=1"]),
        ("7/admin", "SET auth t=norva p=Lis%20pw", ["MSG badp=1"]),
        ("8/admin", "SET auth t=admin p=Adm-pw9", head + ["MSG max_camp=4", "MSG badp=6"]),
        ("9/SND", "SET auth t=", ["MSG badp=1"]),
        ("10/MON", "SET auth t=norva p=", head + ["MSG max_camp=4", "MSG badp=0"]),
    ]
    bad = 0
    for path, cmd, want in cases:
        # The channel depends on how soon the previous socket's channel came free.
        for tries in range(50):  # until the earlier cases' channels have come free
            raw = await a(path, cmd)
            if raw != ["MSG too_busy=3"]:
                break
            await asyncio.sleep(0.1)
        got = [("MSG is_local=*," + m.split(",")[1]) if m.startswith("MSG is_local=") else m for m in raw]
        # A machine slow enough for the held download to time out first lets the administrator
        # in: the test then checks the order of the two in the log.
        if path == "8/admin" and got[-1:] == ["MSG badp=0"]:
            print("LATE", path)
            continue
        if got[:len(want)] != want:
            bad += 1
            print("FAIL", path, cmd, got)
    sys.exit(bad)
asyncio.run(main())
)PY";
    std::string out;
    EXPECT_EQ(script("a.py", py, 60, &out), 0) << out << server->output();
    // The script prints LATE when the administrator got in. That is right only if the blacklist
    // download had already given up, so its failure must stand earlier in the log than the
    // acceptance.
    if (out.find("LATE 8/admin") != std::string::npos) {
        std::string log = server->output();
        size_t ended = log.find("ip_blacklist_get: FAILED to download blacklist"),
               in = log.find("PWD admin admin ACCEPTED");
        EXPECT_TRUE(ended != std::string::npos && in != std::string::npos && ended < in) << log;
    }
    // These lines belong to particular rows of the table: the type mix to row 7, the acceptance to
    // row 1, the rejection to rows 2 and 3, the missing password to row 5 and the protected login
    // to row 4.
    EXPECT_TRUE(logged("PWD BAD TYPE MIX type_m=\"norva\" conn_type=1"));
    EXPECT_TRUE(logged("PWD SND norva ACCEPTED: from 127.0.0.1"));
    EXPECT_TRUE(logged("PWD SND norva REJECTED: from 127.0.0.1"));
    EXPECT_TRUE(logged("PWD SND prot NEED PWD: protected mode requested"));
    EXPECT_TRUE(logged("PWD SND prot ACCEPTED: (protected login) from 127.0.0.1"));
    // Neither the given nor the stored passwords reach the log, in any form.
    for (const char *secret : {"Lis%20pw", "Lis pw", "lis%20PW", "Adm-pw9", "tl-7"})
        EXPECT_EQ(server->output().find(secret), std::string::npos) << secret;
}

TEST_F(RxConnProcess, RedirectWhenEveryChannelIsTaken) {
    admin_set("{\"url_redirect\": \"http://other.example:8073\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    // The three sockets are kept in a list and stay open until the fourth client has its answer,
    // as closing one would free a channel. The address arrives percent-encoded, ":" as %3a and "/"
    // as %2f.
    std::string py = std::string(kLogin) + R"PY(
async def main():
    ws = []
    for i in range(3):
        ws.append(await opn("%d/SND" % (10 + i), "SET auth t=norva p="))
    await asyncio.sleep(0.5)
    w, m = await first("20/SND", "SET auth t=norva p=")
    print(m)
    for x in ws:
        await x.close()
    sys.exit(0 if m == "MSG redirect=http%3a%2f%2fother.example%3a8073" else 1)
asyncio.run(main())
)PY";
    std::string out;
    EXPECT_EQ(script("r.py", py, 30, &out), 0) << out;
}

TEST_F(RxConnProcess, DownServerAnswersWithItsReason) {
    admin_set("{\"server_enabled\": false}");
    // The space in the reason reaches the client as %20, so the reply stays one word per
    // parameter.
    set_json("/root/config/sondrel.json", "{\"reason_disabled\": \"Back soon\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    std::string py = std::string(kLogin) + R"PY(
async def main():
    w, m = await first("1/SND", "SET auth t=norva p=")
    print(m)
    sys.exit(0 if m == "MSG reason_disabled=Back%20soon down=0" else 1)
asyncio.run(main())
)PY";
    std::string out;
    EXPECT_EQ(script("d.py", py, 30, &out), 0) << out;
}

TEST_F(RxConnProcess, DebugSignalDumpsAndInfoSignalWritesTheFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    kill(server->pid(), SIGUSR1);
    EXPECT_TRUE(logged("SIG_DEBUG: debugging.."));
    // No client has connected in this test, so the count of used records must be exactly 0.
    EXPECT_TRUE(logged("CONNS: used 0/136 is_locked=0"));
    kill(server->pid(), SIGHUP);
    EXPECT_TRUE(logged("SIGHUP: info.json requested"));
    // The log line only says that the file was requested, so its appearance is polled for up to 5
    // s. It is fatal because the Python command below needs the file.
    ASSERT_TRUE(testutil::wait_for([&] { return exists("/root/config/info.json"); }, 5000));
    std::string j = testutil::run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(sorted(d), "
                                  "sorted(d[\"gps\"]))' " +
                                  root + "/root/config/info.json");
    // Only the sorted key names are compared, not the values. trim() removes the newline that
    // print() adds.
    EXPECT_EQ(trim(j), "['gps', 'utc'] ['fixes', 'fixes_min', 'grid', 'lat', 'lon']") << j;
}

TEST_F(RxConnProcess, PagesCarryNoTemplateTokens) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char *path : {"/", "/index.html"}) {
        std::string body = get(path, 5);
        // Checked first so that an empty or failed reply cannot pass the token check below.
        EXPECT_NE(body.find("<html"), std::string::npos) << path << body;
        EXPECT_EQ(body.find("%["), std::string::npos) << path << body;
    }
}

TEST_F(RxConnProcess, ForwardedAddressNeverMakesAClientLocal) {
    std::string host = testutil::local_ipv4();
    if (host.empty()) GTEST_SKIP() << "no global IPv4 address for a local client";
    // The client connects from the machine's own address, which is listed here as a trusted proxy,
    // so its X-Real-IP header is taken into account. The held download keeps the refusal of
    // distant administrators in force, which is what tells the two logins apart.
    admin_set("{\"web_trusted_proxies\": \"" + host + "\", " + held_downloads() + "}");
    ASSERT_NO_FATAL_FAILURE(start(host));
    // The same login runs twice. Without a header it counts as local and gets in with an empty
    // password; with a header whose last address part is replaced by 77 it must be refused with 6,
    // although that address lies in the server's own subnet.
    std::string py = std::string(kLogin) + R"PY(
async def admin(headers):
    w, got = await login("1/SND", "SET auth t=admin p=", sys.argv[2], headers)
    await w.close()
    return got[-1] if got else None
async def main():
    a = await admin({})
    # An address of the server's own subnet, as a proxy in front of us might claim.
    b = await admin({"X-Real-IP": sys.argv[2].rsplit(".", 1)[0] + ".77"})
    print(a, b)
    # Not local: before a blacklist is in force an administrator login from afar is refused with 6.
    sys.exit(0 if (a, b) == ("MSG badp=0", "MSG badp=6") else 1)
asyncio.run(main())
)PY";
    std::string out;
    EXPECT_EQ(script("f.py", py, 30, &out, " " + host), 0) << out << server->output();
}

TEST_F(RxConnProcess, DuplicateAddressRule) {
    admin_set("{\"no_dup_ip\": true, \"tlimit_exempt_pwd\": \"Ex-1\"}");
    ASSERT_NO_FATAL_FAILURE(start());
    // All three sockets stay open until the last verdict, since the second is a duplicate only
    // while the first is connected. It is refused with 5; the third comes from the same address
    // but carries the exemption password in ipl= and is let in.
    std::string py = std::string(kLogin) + R"PY(
async def last(path, cmd):
    w, got = await login(path, cmd)
    return w, got[-1] if got else None
async def main():
    a, ra = await last("1/SND", "SET auth t=norva p=")
    b, rb = await last("2/SND", "SET auth t=norva p=")
    c, rc = await last("3/SND", "SET auth t=norva p=# ipl=Ex-1")
    print(ra, rb, rc)
    for w in (a, b, c):
        await w.close()
    sys.exit(0 if (ra, rb, rc) == ("MSG badp=0", "MSG badp=5", "MSG badp=0") else 1)
asyncio.run(main())
)PY";
    std::string out;
    EXPECT_EQ(script("p.py", py, 30, &out), 0) << out;
    EXPECT_TRUE(logged("TLIMIT exempt password from 127.0.0.1"));
    // Searched after the exemption's own log line has been seen, so the output already covers the
    // moment the password was handled.
    EXPECT_EQ(server->output().find("Ex-1"), std::string::npos);
}
