#pragma once
// python3's http.server behind a throwaway certificate made here, serving the files of a
// folder on a loopback port: "<file>.status" holds a status to answer with; a missing file
// gets a 404 page of some length. SONDREL_CA_FILE names the certificate while it runs.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/test_util.h"

namespace testutil {

struct HttpsServer {
    std::string cert;
    pid_t pid = -1;
    int port = 0;

    // dir: where the certificate, key and script go; www: the folder served.
    bool start(const std::string &dir, const std::string &www) {
        cert = dir + "/cert.pem";
        std::string key = dir + "/key.pem";
        int rc;
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null",
            &rc);
        if (rc != 0) return false;
        std::ofstream(dir + "/server.py") << script;
        pid = spawn_listener({"python3", dir + "/server.py", www, cert, key}, &port);
        if (port <= 0) return false;
        setenv("SONDREL_CA_FILE", cert.c_str(), 1);
        return true;
    }
    ~HttpsServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("SONDREL_CA_FILE");
    }

    static constexpr const char *script = R"PY(
import http.server, os, ssl, sys
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        p = os.path.join(root, self.path.lstrip('/'))
        if not os.path.isfile(p):
            body = b'<html><body>' + b'Not found. ' * 60 + b'</body></html>'
            status = 404
        else:
            body = open(p, 'rb').read()
            status = int(open(p + '.status').read()) if os.path.exists(p + '.status') else 200
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";
};

}  // namespace testutil
