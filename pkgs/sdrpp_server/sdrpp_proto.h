#pragma once
// The SpyServer protocol as the server speaks it: its constants, the messages it sends
// and the reader of a client's commands. The server around it is rx/spyserver.
#include <cstddef>

#include "support/log.h"
#include "support/types.h"

// The protocol's words (all 32-bit little-endian).
constexpr u32 SPYSERVER_PROTOCOL_VERSION = 0x020006A4;
constexpr u32 SPYSERVER_MSG_TYPE_DEVICE_INFO = 0;
constexpr u32 SPYSERVER_MSG_TYPE_CLIENT_SYNC = 1;
constexpr u32 SPYSERVER_MSG_TYPE_INT16_IQ_GAIN = 0x000F0065;  // type 101 (int16 I/Q), gain flags 15
constexpr u32 SPYSERVER_STREAM_TYPE_IQ = 1;
constexpr u32 SPYSERVER_CMD_HELLO = 0;
constexpr u32 SPYSERVER_CMD_SET_SETTING = 2;
constexpr u32 SPYSERVER_CMD_PING = 3;
constexpr u32 SPYSERVER_SETTING_STREAMING_ENABLED = 1;
constexpr u32 SPYSERVER_CENTER_HZ = 14040000;
constexpr int SPYSERVER_HEADER_BYTES = 20;

// Device information (68 bytes) and client synchronisation (56 bytes) at an audio rate.
void sdrpp_device_info(u1_t out[68], int rate);
void sdrpp_client_sync(u1_t out[56], int rate);
// The I/Q message of n complex samples (interleaved I, Q) into out (20 + 4n bytes): each
// value x 16384, saturated to the 16-bit range.
void sdrpp_iq_message(u1_t *out, u32 seq, const float *iq, int n);

// A client's command stream, however it arrives in pieces. Returns false when the client
// must be closed (a command longer than the buffer).
constexpr int SDRPP_SETTINGS = 13;  // the settings the server knows
// The rates of the lines a client can cause. A server keeps one set for all its clients, so
// that a client connecting again and again gets no fresh allowance with each connection.
struct sdrpp_log_t {
    log_rate_t ping, setting, unknown, hello, refused;
};
struct sdrpp_rx_t {
    u1_t buf[2048];
    size_t len = 0;
    bool hello = false;  // a hello came
    u32 have = 0;        // bit per known setting: its value is in value[]
    u32 value[SDRPP_SETTINGS] = {};
    sdrpp_log_t own_log;
    sdrpp_log_t *shared_log = nullptr;  // the server's, when it gives one
    sdrpp_log_t &log() { return shared_log ? *shared_log : own_log; }
};
// on_streaming gets the value of each "streaming enabled" setting.
bool sdrpp_commands(sdrpp_rx_t *rx, const u1_t *data, size_t n, void (*on_streaming)(bool on));
