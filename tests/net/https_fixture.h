/*
 * Gives each test case an HTTPS server of its own. SetUp makes the folder, has openssl write a key
 * and certificate, stores the Python script and starts it on a port the kernel picks. A test puts
 * files in place with serve(), fetches them through url(), and reads back with requests() what was
 * asked for. The test and the server process share nothing but the folder, so a change to a file
 * shows on the next request.
 */
#pragma once
// A local HTTPS server for the network services' tests: python3's http.server behind a
// throwaway certificate made per case (trusted through SONDREL_CA_FILE). It serves the
// files of a folder; beside a file, "<file>.status" holds the status to answer with,
// "<file>.location" a Location header, "<file>.stall" makes it wait a minute first. Every
// request's path goes to "requests.log", one a line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/init/cfg_fixture.h"

namespace nettest {

// A request is logged before any stall, so a test can see one that is still waiting. The query is
// cut off to find the file but kept in the log. Threads keep a stalled request from holding up the
// others.
inline const char *https_server_py = R"PY(
import http.server, os, ssl, sys, time
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(root, 'requests.log'), 'a') as f:
            f.write(self.path + '\n')
        name = self.path.split('?')[0].lstrip('/')
        p = os.path.join(root, name)
        if os.path.exists(p + '.stall'):
            time.sleep(60)
        if not os.path.isfile(p):
            body, status = b'<html><body>' + b'Not found. ' * 60 + b'</body></html>', 404
        else:
            body = open(p, 'rb').read()
            status = int(open(p + '.status').read()) if os.path.exists(p + '.status') else 200
        self.send_response(status)
        if os.path.exists(p + '.location'):
            self.send_header('Location', open(p + '.location').read().strip())
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
srv = S(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

class HttpsTest : public CfgTest {
  protected:
    std::string www, cert;
    // Stays -1 until the server is spawned, which tells TearDown that there is nothing to kill.
    pid_t pid = -1;
    int port = 0;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string &path) const { return "https://" + host() + "/" + path; }

    void SetUp() override {
        CfgTest::SetUp();
        www = root.path("/www");
        testutil::run("mkdir -p '" + www + "/webconfig'");
        cert = root.path("/cert.pem");
        std::string key = root.path("/key.pem");
        int rc;
        testutil::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null",
                      &rc);
        ASSERT_EQ(rc, 0);
        root.write("/server.py", https_server_py);
        pid = testutil::spawn_listener({"python3", root.path("/server.py"), www, cert, key}, &port);
        ASSERT_GT(port, 0) << "the local HTTPS server did not start";
        // Set last, once the certificate exists and the server has its port. The 1 replaces a
        // value already in the environment.
        setenv("SONDREL_CA_FILE", cert.c_str(), 1);
    }
    // Runs even when an assertion in SetUp failed. The script serves for ever, so it is killed,
    // then waited for so that no zombie is left.
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("SONDREL_CA_FILE");
        CfgTest::TearDown();
    }
    // A plain 200 removes the status file of an earlier call: serve("a", "x", 500) and then
    // serve("a", "y") answers 200 again, not 500.
    void serve(const std::string &name, const std::string &body, int status = 200) {
        root.write("/www/" + name, body);
        std::string st = www + "/" + name + ".status";
        if (status != 200) root.write("/www/" + name + ".status", std::to_string(status));
        else unlink(st.c_str());
    }
    std::string requests() { return root.exists("/www/requests.log") ? root.read("/www/requests.log") : ""; }
};

}  // namespace nettest
