// The SpyServer messages and the reader of a client's commands.
#include "pkgs/sdrpp_server/sdrpp_proto.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "support/log.h"

namespace {

// Builds the little-endian SpyServer messages a server sends and cuts a client's byte stream back
// into commands. The message builders write a 20-byte header first and their 32-bit words or
// samples after it. On the way in, sdrpp_commands gathers bytes in the connection's sdrpp_rx_t
// until a command is complete and then passes it to command(), which records settings, notes the
// hello and reports streaming changes through a callback. That state must stay with one client
// from call to call, because a command may be split over several receives.
void put32(u1_t *p, u32 v) {
    p[0] = (u1_t) v;
    p[1] = (u1_t) (v >> 8);
    p[2] = (u1_t) (v >> 16);
    p[3] = (u1_t) (v >> 24);
}
// The casts come before the shifts: a byte promoted to int and shifted by 24 could run into the
// sign bit.
u32 get32(const u1_t *p) { return p[0] | (u32) p[1] << 8 | (u32) p[2] << 16 | (u32) p[3] << 24; }

// The body argument counts the bytes after this 20-byte header, so the caller's buffer must hold
// 20 + body bytes.
void header(u1_t *p, u32 type, u32 stream, u32 sequence, u32 body) {
    put32(p, SPYSERVER_PROTOCOL_VERSION);
    put32(p + 4, type);
    put32(p + 8, stream);
    put32(p + 12, sequence);
    put32(p + 16, body);
}

// The line is used as a printf format with one int argument, so it must hold exactly one %d or be
// empty.
struct setting_t {
    u32 id;
    const char *line;  // "" for one not logged
};
const setting_t settings[SDRPP_SETTINGS] = {
    {0, "SPYSERVER_SETTING_STREAMING_MODE = %d\n"},
    {1, "SPYSERVER_SETTING_STREAMING_ENABLED = %d\n"},
    {2, "SPYSERVER_SETTING_GAIN = %d\n"},
    {100, "SPYSERVER_SETTING_IQ_FORMAT = %d\n"},
    {101, ""},
    {102, "SPYSERVER_SETTING_IQ_DECIMATION = %d\n"},
    {103, "SPYSERVER_SETTING_IQ_DIGITAL_GAIN = %d\n"},
    {200, "SPYSERVER_SETTING_FFT_FORMAT = %d\n"},
    {201, "SPYSERVER_SETTING_FFT_FREQUENCY = %d\n"},
    {202, "SPYSERVER_SETTING_FFT_DECIMATION = %d\n"},
    {203, "SPYSERVER_SETTING_FFT_DB_OFFSET = %d\n"},
    {204, "SPYSERVER_SETTING_FFT_DB_RANGE = %d\n"},
    {205, "SPYSERVER_SETTING_FFT_DISPLAY_PIXELS = %d\n"},
};

// The result is both the bit number in have and the slot in value[], so the table can have no more
// than 32 rows. Setting 200 is row 7, for example.
int setting_index(u32 s) {
    for (int i = 0; i < SDRPP_SETTINGS; i++)
        if (settings[i].id == s) return i;
    return -1;
}

// A client can send commands as fast as its link goes: a setting is logged when its value
// changes, every other line at most once a second with the count of those held back.
void command(sdrpp_rx_t *rx, const u1_t *c, size_t n, void (*on_streaming)(bool)) {
    // The caller has checked that the whole command is there: 16 bytes for a setting, otherwise 8
    // plus the body size.
    u32 type = get32(c);
    if (type == SPYSERVER_CMD_SET_SETTING) {
        u32 s = get32(c + 8), v = get32(c + 12);
        int i = setting_index(s);
        if (i < 0) {
            if (rx->log().setting.due())
                log_printf("SPYSERVER_CMD_SET_SETTING UNKNOWN Setting=%d Value=%d%s\n", (int) s, (int) v,
                           rx->log().setting.more());
        } else if (!(rx->have & (1u << i)) || rx->value[i] != v) {
            // The have bit is what lets a first value of 0 count as a change, since value[] starts
            // out as zeros.
            rx->have |= 1u << i;
            rx->value[i] = v;
            if (*settings[i].line) log_printf(settings[i].line, (int) v);
        }
        // This stands outside the test for a change, so a repeated value still reaches the
        // callback.
        if (s == SPYSERVER_SETTING_STREAMING_ENABLED && on_streaming) on_streaming(v != 0);
    } else if (type == SPYSERVER_CMD_PING) {
        if (rx->log().ping.due()) log_printf("SPYSERVER_CMD_PING%s\n", rx->log().ping.more());
    } else if (type == SPYSERVER_CMD_HELLO) {
        // The flag is set before the rate check, which may return early without logging.
        rx->hello = true;
        if (!rx->log().hello.due()) return;
        // The count includes the 8 bytes of type and size, so below 12 the version word is
        // incomplete. Exactly 12 is accepted and gives an empty id.
        if (n < 12) {
            log_printf("sdrpp_in: Not enough bytes for handshake%s\n", rx->log().hello.more());
            return;
        }
        // The id is the client's text: only printable characters reach the log.
        std::string id((const char *) c + 12, std::min(n - 12, (size_t) 64));
        for (char &ch : id)
            if ((unsigned char) ch < 0x20 || (unsigned char) ch > 0x7e) ch = '?';
        log_printf("SPYSERVER_CMD_HELLO ProtocolVersion=%08x(%08x) id=%.*s%s\n", get32(c + 8), SPYSERVER_PROTOCOL_VERSION,
                   (int) id.size(), id.c_str(), rx->log().hello.more());
    } else {
        if (rx->log().unknown.due())
            log_printf("sdrpp_in: CommandType=%d UNKNOWN%s\n", (int) type, rx->log().unknown.more());
    }
}

}  // namespace

// Twelve words make the 48-byte body. At a rate of 12000 the third and fourth words are 24000 and
// 12000, and the band edges are 14034000 and 14046000.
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
        // A sample of 1.0 becomes 16384, stored as bytes 00 40; 2.0 would be 32768 and is held at
        // 32767. NaN fails both range tests and then v == v, so it becomes 0 and is not converted
        // to int, which would be undefined.
        float v = iq[i] * 16384.0f;
        // Beyond full scale the value holds at the end of the range instead of wrapping.
        int s = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : v == v ? (int) v : 0;
        p[2 * i] = (u1_t) s;
        p[2 * i + 1] = (u1_t) ((unsigned) s >> 8);
    }
}

bool sdrpp_commands(sdrpp_rx_t *rx, const u1_t *data, size_t n, void (*on_streaming)(bool)) {
    while (n) {
        // There is room here on each pass: no command needs more than 2048 bytes, so a full buffer
        // holds at least one whole command and the inner loop frees space.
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
                if (rx->log().refused.due())
                    log_printf("sdrpp_in: a command of %u bytes refused%s\n", body, rx->log().refused.more());
                // The buffer is left as it stands, with the commands before this one already
                // carried out, so the reader cannot go on after a false.
                return false;
            } else {
                need = 8 + body;
            }
            if (rx->len - at < need) break;  // the rest comes with a later receive
            command(rx, c, need, on_streaming);
            at += need;
        }
        // The unfinished command moves to the front; memmove is needed because the two ranges can
        // overlap.
        memmove(rx->buf, rx->buf + at, rx->len - at);
        rx->len -= at;
    }
    return true;
}

