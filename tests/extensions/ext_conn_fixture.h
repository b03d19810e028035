#pragma once
// An EXT connection record for tests whose frames reach a real WebSocket client on
// loopback, so what an extension sends to the browser can be read back byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "rx/conn.h"
#include "rx/send_msg.h"
#include "tests/mg/mg_fixture.h"
#include "tests/test_util.h"

namespace exttest {

class ExtConn {
  public:
    // Gives the record the channel; false when the loopback socket cannot be set up.
    bool open(int rx_channel) {
        int port = s_.listen_local();
        if (port <= 0) return false;
        s_.start();
        cur_mc() = nullptr;
        fd_ = mgtest::ws_connect(port, "/1/EXT");
        if (fd_ < 0 || !testutil::wait_for([] { return cur_mc().load() != nullptr; })) return false;
        c_ = std::make_unique<conn_t>();
        c_->magic = CONN_MAGIC;
        c_->valid = 1;
        c_->type = STREAM_EXT;
        c_->rx_channel = rx_channel;
        c_->mc = cur_mc();
        ndesc_init(&c_->c2s, c_->mc);
        ndesc_init(&c_->s2c, c_->mc);
        return true;
    }
    ~ExtConn() {
        if (c_) conn_queues_purge(c_.get());
        if (fd_ >= 0) mgtest::ws_close_fd(fd_);
    }
    conn_t *conn() { return c_.get(); }
    // The next frame the client got, or "<none>".
    std::string next(int timeout_ms = 3000) {
        mgtest::ws_frame_t f;
        return mgtest::ws_read(fd_, f, timeout_ms) ? f.payload : "<none>";
    }
    // Sends a marker frame: everything sent before it arrives before it.
    void marker() { send_msg(c_.get(), false, "marker"); }

  private:
    static std::atomic<web_conn *> &cur_mc() {
        static std::atomic<web_conn *> mc;
        return mc;
    }
    static int handler(web_conn *mc, mg_event ev) {
        if (ev == MG_AUTH) return MG_TRUE;
        if (ev == MG_WS_CONNECT) cur_mc() = mc;
        return ev == MG_REQUEST ? MG_TRUE : MG_FALSE;
    }
    mgtest::Server s_{handler};
    int fd_ = -1;
    std::unique_ptr<conn_t> c_;
};

}  // namespace exttest
