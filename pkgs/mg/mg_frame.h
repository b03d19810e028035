#pragma once
// WebSocket framing without sockets: the writer's frame header and the reader's checks
// of what a client sends (RFC 6455 section 5).
#include <cstddef>

#include "support/types.h"

// Header of one unfragmented, unmasked frame into h (room for 10 bytes); returns its
// length. Lengths above 65535 use the 64-bit form with the upper 32 bits zero.
size_t mg_ws_header(u8 *h, int opcode, size_t len);

enum class mg_ws_verdict {
    need_more,       // the frame is not complete yet
    frame,           // a whole, well-formed frame
    protocol_error,  // close with 1002
    too_big,         // payload above the limit: close with 1009
};

struct mg_ws_frame_info {
    int bits = 0;  // first byte: FIN, RSV1-3, opcode
    int opcode = 0;
    bool fin = false;
    u64 len = 0;            // payload bytes
    size_t header_len = 0;  // with the mask key
};

// Reads the frame at p. A client frame must be masked, use no RSV bit (no extension is
// negotiated) and a defined opcode; control frames are final and at most 125 bytes; a
// continuation needs an open fragmented message (fragmented) and a new data frame must
// not start inside one. Errors are reported as soon as the header shows them.
mg_ws_verdict mg_ws_parse(const u8 *p, size_t avail, bool fragmented, u64 max_payload, mg_ws_frame_info *f);

// A close payload that may be echoed: empty, or a status code a peer may send followed by
// UTF-8 text (at most 125 bytes in all).
bool mg_ws_close_valid(const u8 *p, size_t len);

// Sec-WebSocket-Key: the base64 text of 16 bytes.
bool mg_ws_key_valid(const char *key);

// Close payloads the layer sends itself.
inline constexpr char MG_WS_CLOSE_PROTOCOL_ERROR[] = "\x03\xea";  // 1002
inline constexpr char MG_WS_CLOSE_TOO_BIG[] = "\x03\xf1";         // 1009
