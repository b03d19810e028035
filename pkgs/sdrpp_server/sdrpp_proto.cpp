// The SpyServer messages and the reader of a client's commands.
#include "pkgs/sdrpp_server/sdrpp_proto.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "support/log.h"

namespace {

void put32(u1_t *p, u32 v) {
    p[0] = (u1_t) v;
    p[1] = (u1_t) (v >> 8);
    p[2] = (u1_t) (v >> 16);
    p[3] = (u1_t) (v >> 24);
}
u32 get32(const u1_t *p) { return p[0] | (u32) p[1] << 8 | (u32) p[2] << 16 | (u32) p[3] << 24; }

void header(u1_t *p, u32 type, u32 stream, u32 sequence, u32 body) {
    put32(p, SPYSERVER_PROTOCOL_VERSION);
    put32(p + 4, type);
    put32(p + 8, stream);
    put32(p + 12, sequence);
    put32(p + 16, body);
}

const char *setting_line(u32 s) {
    switch (s) {
        case 0: return "SPYSERVER_SETTING_STREAMING_MODE = %d\n";
        case 1: return "SPYSERVER_SETTING_STREAMING_ENABLED = %d\n";
        case 2: return "SPYSERVER_SETTING_GAIN = %d\n";
        case 100: return "SPYSERVER_SETTING_IQ_FORMAT = %d\n";
        case 101: return "";
        case 102: return "SPYSERVER_SETTING_IQ_DECIMATION = %d\n";
        case 103: return "SPYSERVER_SETTING_IQ_DIGITAL_GAIN = %d\n";
        case 200: return "SPYSERVER_SETTING_FFT_FORMAT = %d\n";
        case 201: return "SPYSERVER_SETTING_FFT_FREQUENCY = %d\n";
        case 202: return "SPYSERVER_SETTING_FFT_DECIMATION = %d\n";
        case 203: return "SPYSERVER_SETTING_FFT_DB_OFFSET = %d\n";
        case 204: return "SPYSERVER_SETTING_FFT_DB_RANGE = %d\n";
        case 205: return "SPYSERVER_SETTING_FFT_DISPLAY_PIXELS = %d\n";
        default: return nullptr;
    }
}

void command(const u1_t *c, size_t n, void (*on_streaming)(bool)) {
    u32 type = get32(c);
    if (type == SPYSERVER_CMD_SET_SETTING) {
        u32 s = get32(c + 8), v = get32(c + 12);
        const char *line = setting_line(s);
        if (!line) log_printf("SPYSERVER_CMD_SET_SETTING UNKNOWN Setting=%d Value=%d\n", (int) s, (int) v);
        else if (*line) log_printf(line, (int) v);
        if (s == SPYSERVER_SETTING_STREAMING_ENABLED && on_streaming) on_streaming(v != 0);
    } else if (type == SPYSERVER_CMD_PING) {
        log_printf("SPYSERVER_CMD_PING\n");
    } else if (type == SPYSERVER_CMD_HELLO) {
        if (n < 12) {
            log_printf("sdrpp_in: Not enough bytes for handshake\n");
            return;
        }
        // The id is the client's text: only printable characters reach the log.
        std::string id((const char *) c + 12, n - 12);
        for (char &ch : id)
            if ((unsigned char) ch < 0x20 || (unsigned char) ch > 0x7e) ch = '?';
        log_printf("SPYSERVER_CMD_HELLO ProtocolVersion=%08x(%08x) id=%.*s\n", get32(c + 8), SPYSERVER_PROTOCOL_VERSION,
                   (int) id.size(), id.c_str());
    } else {
        log_printf("sdrpp_in: CommandType=%d UNKNOWN\n", (int) type);
    }
}

}  // namespace

void sdrpp_device_info(u1_t out[68], int rate) {
    header(out, SPYSERVER_MSG_TYPE_DEVICE_INFO, 0, 0, 48);
    const u32 body[12] = {3, 0, (u32) (2 * rate), (u32) rate, 1, 0, 1,
                          SPYSERVER_CENTER_HZ - (u32) (rate / 2), SPYSERVER_CENTER_HZ + (u32) (rate / 2), 1, 1, 1};
    for (int i = 0; i < 12; i++) put32(out + 20 + 4 * i, body[i]);
}

void sdrpp_client_sync(u1_t out[56], int rate) {
    header(out, SPYSERVER_MSG_TYPE_CLIENT_SYNC, 0, 0, 36);
    u32 lo = SPYSERVER_CENTER_HZ - (u32) (rate / 2), hi = SPYSERVER_CENTER_HZ + (u32) (rate / 2);
    const u32 body[9] = {1, 0, SPYSERVER_CENTER_HZ, SPYSERVER_CENTER_HZ, SPYSERVER_CENTER_HZ, lo, hi, lo, hi};
    for (int i = 0; i < 9; i++) put32(out + 20 + 4 * i, body[i]);
}

void sdrpp_iq_message(u1_t *out, u32 sequence, const float *iq, int n) {
    header(out, SPYSERVER_MSG_TYPE_INT16_IQ_GAIN, SPYSERVER_STREAM_TYPE_IQ, sequence, (u32) (4 * n));
    u1_t *p = out + SPYSERVER_HEADER_BYTES;
    for (int i = 0; i < 2 * n; i++) {
        float v = iq[i] * 16384.0f;
        // Beyond full scale the value holds at the end of the range instead of wrapping.
        int s = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : v == v ? (int) v : 0;
        p[2 * i] = (u1_t) s;
        p[2 * i + 1] = (u1_t) ((unsigned) s >> 8);
    }
}

bool sdrpp_commands(sdrpp_rx_t *rx, const u1_t *data, size_t n, void (*on_streaming)(bool)) {
    while (n) {
        size_t k = std::min(n, sizeof rx->buf - rx->len);
        memcpy(rx->buf + rx->len, data, k);
        rx->len += k;
        data += k;
        n -= k;
        size_t at = 0;
        while (rx->len - at >= 8) {
            const u1_t *c = rx->buf + at;
            u32 type = get32(c), body = get32(c + 4);
            size_t need;
            if (type == SPYSERVER_CMD_SET_SETTING) {
                need = 16;  // its size word is not looked at
            } else if (body > sizeof rx->buf - 8) {
                log_printf("sdrpp_in: a command of %u bytes refused\n", body);
                return false;
            } else {
                need = 8 + body;
            }
            if (rx->len - at < need) break;  // the rest comes with a later receive
            command(c, need, on_streaming);
            at += need;
        }
        memmove(rx->buf, rx->buf + at, rx->len - at);
        rx->len -= at;
    }
    return true;
}

