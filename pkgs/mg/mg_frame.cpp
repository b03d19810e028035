// WebSocket framing without sockets.
#include "pkgs/mg/mg_frame.h"

#include <cctype>
#include <cstring>

#include "pkgs/mg/mg.h"

size_t mg_ws_header(u8 *h, int opcode, size_t len) {
    // 0x80 is the FIN bit: a text frame, opcode 1, starts with 0x81.
    h[0] = 0x80 | (opcode & 0x0f);
    if (len < 126) {
        h[1] = (u8) len;
        return 2;
    }
    if (len <= 0xffff) {
        h[1] = 126;
        h[2] = (u8) (len >> 8);
        h[3] = (u8) len;
        return 4;
    }
    h[1] = 127;
    // The cast keeps the upper four length bytes zero. For 70000, which is 0x11170, the eight
    // bytes are 00 00 00 00 00 01 11 70.
    u64 l = (u64) (u32) len;
    for (int i = 0; i < 8; i++) h[2 + i] = (u8) (l >> (56 - 8 * i));
    return 10;
}

// Keeps nothing between calls: after need_more the caller passes the same frame again from its
// first byte, with more data behind it. The fields of f are filled step by step, so len and
// header_len can be relied on only with the verdict frame.
mg_ws_verdict mg_ws_parse(const u8 *p, size_t avail, bool fragmented, u64 max_payload, mg_ws_frame_info *f) {
    if (avail < 2) return mg_ws_verdict::need_more;
    f->bits = p[0];
    f->opcode = p[0] & 0x0f;
    f->fin = p[0] & 0x80;
    bool masked = p[1] & 0x80;
    bool control = f->opcode >= 8;
    bool defined = f->opcode <= WEBSOCKET_OPCODE_BINARY || (f->opcode >= WEBSOCKET_OPCODE_CONNECTION_CLOSE &&
                                                            f->opcode <= WEBSOCKET_OPCODE_PONG);
    if ((p[0] & 0x70) || !masked || !defined) return mg_ws_verdict::protocol_error;
    u64 len = p[1] & 0x7f;
    // The length markers 126 and 127 fail this test too, so a control frame never reaches the
    // extended forms below.
    if (control && (!f->fin || len > 125)) return mg_ws_verdict::protocol_error;
    if (f->opcode == WEBSOCKET_OPCODE_CONTINUATION && !fragmented) return mg_ws_verdict::protocol_error;
    if ((f->opcode == WEBSOCKET_OPCODE_TEXT || f->opcode == WEBSOCKET_OPCODE_BINARY) && fragmented)
        return mg_ws_verdict::protocol_error;
    size_t hl = 2;
    if (len == 126) {
        if (avail < 4) return mg_ws_verdict::need_more;
        // Network byte order: the bytes 01 00 give 256.
        len = ((u64) p[2] << 8) | p[3];
        hl = 4;
    } else if (len == 127) {
        if (avail < 10) return mg_ws_verdict::need_more;
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | p[2 + i];
        hl = 10;
    }
    // The limit is tested before hl + len is formed and before the payload has arrived, so an
    // oversized frame is refused on its header alone.
    if (len > max_payload) return mg_ws_verdict::too_big;
    // The four bytes of the mask key follow the length; the check above made sure that there is
    // one.
    hl += 4;
    f->len = len;
    f->header_len = hl;
    if (avail < hl + len) return mg_ws_verdict::need_more;
    return mg_ws_verdict::frame;
}

namespace {

bool utf8_valid(const u8 *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        u8 b = p[i];
        int more;
        u32 cp;
        if (b < 0x80) {
            i++;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            more = 1;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            more = 2;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            more = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // i + more is the index of the sequence's last byte, so a sequence cut off by the end of
        // the text is refused before it is read.
        if (i + (size_t) more >= n) return false;
        for (int k = 1; k <= more; k++) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Smallest code point that needs 1, 2 or 3 continuation bytes. C0 80 decodes to 0, which
        // is below 0x80, and is refused as overlong; surrogates and values above 0x10ffff fail as
        // well.
        static const u32 min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

bool mg_ws_close_valid(const u8 *p, size_t len) {
    if (len == 0) return true;
    if (len < 2 || len > 125) return false;
    int code = (p[0] << 8) | p[1];
    // 1005 and 1006 stand for conditions that are never sent in a frame, so the first range stops
    // before them.
    bool ok = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    return ok && utf8_valid(p + 2, len - 2);
}

bool mg_ws_key_valid(const char *key) {
    if (!key || strlen(key) != 24 || strcmp(key + 22, "==") != 0) return false;
    // 22 characters of 6 bits are 132 bits, 4 more than the 16 bytes need; the last line checks
    // these.
    for (int i = 0; i < 22; i++) {
        unsigned char ch = (unsigned char) key[i];
        if (!isalnum(ch) && ch != '+' && ch != '/') return false;
    }
    // The last character before the padding carries 2 bits: its low 4 must be zero.
    return strchr("AQgw", key[21]) != nullptr;
}
