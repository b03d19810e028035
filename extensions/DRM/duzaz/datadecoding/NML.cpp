/*
 * Decodes a raw Journaline news object into an NML page of title and items. CreateNML reads the
 * header, inflates the body if needed, then splits it at codes below 0x10; ignoreDataSections
 * gathers each text run and the supplied handler converts it to plain text or HTML. Decoding
 * errors still produce a page: it is marked invalid, with the message as its title and a hex dump
 * as its items.
 */
#include "extensions/DRM/duzaz/datadecoding/NML.h"

#include <zlib.h>

#include <cstdio>
#include <iostream>

namespace {

// Length of the escape sequence at p (1 for a plain byte); 0 when it runs past the end.
size_t SequenceLength(const uint8_t *p, size_t n) {
    // The byte after the code holds the data length less one, so 1A 02 is followed by 3 data bytes
    // and the whole sequence takes 5. The caller must pass at least one byte, as p[0] is read
    // unchecked.
    if (p[0] == 0x1A || p[0] == 0x1B) return n >= 2 && n >= size_t(p[1]) + 3 ? size_t(p[1]) + 3 : 0;
    if (p[0] == 0x1C || p[0] == 0x1D) return n >= 2 ? 2 : 0;
    return 1;
}

std::string Format(const char *fmt, unsigned a, unsigned b = 0) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace

// Line breaks become newlines, while emphasis marks and multi-byte sequences vanish. A sequence
// cut off by the end stops the conversion, and the text so far is returned.
std::string RemoveNMLEscapeSequences::Convert(const uint8_t *p, size_t n) const {
    std::string out;
    for (size_t i = 0; i < n;) {
        const size_t k = SequenceLength(p + i, n - i);
        if (k == 0) break;
        if (k == 1 && p[i] == 0x10) out += '\n';
        else if (k == 1 && p[i] != 0x12 && p[i] != 0x13) out += char(p[i]);
        i += k;
    }
    return out;
}

// Walks the text like the plain converter, but turns emphasis into tags. Characters with a meaning
// in HTML are escaped, so that broadcast text cannot be taken for markup.
std::string NMLEscapeSequences2HTML::Convert(const uint8_t *p, size_t n) const {
    std::string out;
    for (size_t i = 0; i < n;) {
        const size_t k = SequenceLength(p + i, n - i);
        if (k == 0) break;
        if (k == 1) {
            switch (p[i]) {
                case 0x10: out += "<br/>\n"; break;
                case 0x12: out += "<em>"; break;
                case 0x13: out += "</em>"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '&': out += "&amp;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&#39;"; break;
                default: out += char(p[i]);
            }
        }
        i += k;
    }
    return out;
}

// Empty parts are left out, so with a newline as separator "a\n\nb\n" gives just "a" and "b".
std::vector<std::string> Splitter::Split(const std::string &s) const {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == cSep) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A zero character is refused and the previous separator stays in force.
bool Splitter::SetSeparator(char c) {
    if (c == 0) return false;
    cSep = c;
    return true;
}

// Collects text until a structure code below 0x10 or the end, and leaves pos on that code for the
// caller. Sections that start with 0x1A or 0x1B are stepped over as a whole, because their data
// may contain bytes that look like codes. False means such a section runs past the end; pos then
// still stands on it.
bool ignoreDataSections(const uint8_t *&pos, size_t &remaining, std::string &out) {
    out.clear();
    while (remaining > 0 && *pos >= 0x10) {
        if (*pos == 0x1A || *pos == 0x1B) {
            if (remaining < 2 || remaining < size_t(pos[1]) + 3) return false;
            const size_t k = size_t(pos[1]) + 3;
            pos += k, remaining -= k;
            continue;
        }
        out += char(*pos);
        pos++, remaining--;
    }
    return true;
}

// w must be positive, since it is the step of the loop.
std::string HexDump(const uint8_t *p, size_t n, int w) {
    std::string out;
    char b[8];
    for (size_t line = 0; line < n; line += size_t(w)) {
        const size_t end = std::min(n, line + size_t(w));
        for (size_t i = line; i < end; i++) {
            snprintf(b, sizeof b, "%02x ", p[i]);
            out += b;
        }
        // Each missing byte is padded with the three columns it would have taken, which keeps the
        // text column aligned. With 10 bytes at width 8, the second line has 2 bytes and gets 18
        // spaces.
        out.append(3 * (line + size_t(w) - end), ' ');
        out += ' ';
        for (size_t i = line; i < end; i++) out += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
        out += '\n';
    }
    return out;
}

// Turns the page into a displayable error: the type becomes plain and each dump line, covering 8
// raw bytes, becomes an item without a link. Items decoded before the error are discarded.
void NML::SetErrorDump(uint16_t id, const std::vector<uint8_t> &raw, const std::string &text) {
    std::cerr << __FILE__ << ":" << __LINE__ << ": NML::SetErrorDump: " << text << std::endl;
    valid = false;
    object_type = PLAIN;
    object_id = id;
    static_flag = false;
    revision_index = 0;
    title = text;
    items.clear();
    for (const std::string &l : Splitter().Split(HexDump(raw.data(), raw.size(), 8))) items.push_back({l, 0, false});
}

// Types outside the name table print as "illegal" along with their number, and links are listed
// for menus only.
std::string NML::Dump() const {
    static const char *names[] = {"illegal", "menu", "plain", "title", "list"};
    char b[256];
    snprintf(b, sizeof b,
             "object_id=%04x, object_type: %s(%d), static_flag=%1x,\nrevision=%d,extended_header_len=%d,nr_of_items=%d\n",
             object_id, object_type >= 0 && object_type <= 4 ? names[object_type] : "illegal", object_type,
             static_flag ? 1 : 0, revision_index, int(extended_header.size()), int(items.size()));
    std::string out = b;
    if (!extended_header.empty())
        out += "\nextended header: " + HexDump(extended_header.data(), extended_header.size(), 8);
    out += "\ntitle=\n" + title + "\nitems:\n";
    for (size_t i = 0; i < items.size(); i++) {
        snprintf(b, sizeof b, "Item #%d is\n", int(i));
        out += b + items[i].text + "\n";
        if (object_type == MENU) {
            snprintf(b, sizeof b, "Link #%d [%04x] %s\n", int(i), items[i].link_id,
                     items[i].link_available ? "is" : "would be");
            out += b;
        }
    }
    return out;
}

bool NML::operator==(const NML &o) const {
    return valid == o.valid && object_id == o.object_id && object_type == o.object_type &&
           static_flag == o.static_flag && revision_index == o.revision_index &&
           extended_header == o.extended_header && title == o.title && items == o.items;
}

// Gives a page with a title and no items, for errors where there is no raw data to show.
std::unique_ptr<NML> CreateError(uint16_t id, const std::string &text) {
    std::cerr << __FILE__ << ":" << __LINE__ << ": CreateError" << std::endl;
    auto n = std::make_unique<NML>();
    n->valid = false;
    n->object_id = id;
    n->object_type = NML::TITLE;
    n->title = text;
    return n;
}

// SetErrorDump overwrites the title type set by CreateError with plain, so that the dump lines can
// be shown as items.
std::unique_ptr<NML> CreateErrorDump(uint16_t id, const RawNewsObject &raw, const std::string &text) {
    std::cerr << __FILE__ << ":" << __LINE__ << ": CreateErrorDump" << std::endl;
    auto n = CreateError(id, text);
    n->SetErrorDump(id, raw.nml, text);
    return n;
}

std::unique_ptr<NML> CreateNML(const RawNewsObject &raw, const NMLEscapeCodeHandler &handler) {
    auto n = std::make_unique<NML>();
    const std::vector<uint8_t> &b = raw.nml;
    // An nml_len of 0 means the whole vector, and a larger value than the vector holds is cut to
    // its size.
    const size_t len = std::min<size_t>(raw.nml_len ? raw.nml_len : b.size(), b.size());
    // Moves n out, so each call must be returned at once. An error before the id is read carries
    // the page's initial object_id.
    auto fail = [&](const std::string &text) {
        n->SetErrorDump(n->object_id, b, text);
        return std::move(n);
    };
    // Three header bytes and at least one body byte are needed. This also keeps len - 3 below from
    // wrapping.
    if (len < 4) return fail(Format("Error: NML has only %u bytes", unsigned(len)));
    n->object_id = uint16_t((b[0] << 8) | b[1]);
    // The third byte packs type, static flag, compression flag and revision: 2A is type 1, not
    // static, compressed, revision 2.
    const int type = (b[2] >> 5) & 7;
    n->static_flag = (b[2] >> 4) & 1;
    const bool compressed = (b[2] >> 3) & 1;
    n->revision_index = b[2] & 7;
    if (type == 0) return fail(Format("Error: NML has illegal object type 0x%02x", unsigned(type)));
    n->object_type = type;
    const size_t ext = raw.extended_header_len;
    if (len - 3 < ext) return fail(Format("Error: NML extended header too big (%u>%u)", unsigned(ext), unsigned(len - 3)));
    n->extended_header.assign(b.begin() + 3, b.begin() + long(3 + ext));
    std::vector<uint8_t> body(b.begin() + long(3 + ext), b.begin() + long(len));
    if (compressed) {
        // The first body byte names the compression method and is not part of the stream, so
        // inflation starts one byte later. 0x08 is the only one handled.
        if (body.empty() || body[0] != 0x08) {
            const unsigned c = body.empty() ? 0u : body[0];
            std::cerr << __FILE__ << ":" << __LINE__ << ": unknown compression " << c << std::endl;
            return fail(Format("Error: NML with unknown compression 0x%02x", c));
        }
        // At most what fits behind header and extended header, and one byte more to see excess.
        const size_t room = NML::MAX_OBJECT - 3 - ext;
        std::vector<uint8_t> out(room + 1);
        z_stream z{};
        // Negative window bits select raw deflate, without zlib header or checksum.
        int r = inflateInit2(&z, -15);
        if (r != Z_OK) {
            std::cerr << "inflateInit2 failed with " << r << std::endl;
            return fail("Error: could not uncompress NML body (0)");
        }
        z.next_in = body.data() + 1;
        z.avail_in = unsigned(body.size() - 1);
        z.next_out = out.data();
        z.avail_out = unsigned(out.size());
        r = inflate(&z, Z_FINISH);
        const size_t got = out.size() - z.avail_out;
        // Called before the results are judged, so every return below leaves the zlib state freed.
        const int e = inflateEnd(&z);
        // Has to be tested first: an output that fills the spare byte may also lack a stream end,
        // and would otherwise be reported as a general failure.
        if (got > room) {
            char msg[96];
            snprintf(msg, sizeof msg, "Error: uncompressed NML body too big (%lu bytes)", (unsigned long) (3 + ext + got));
            return fail(msg);
        }
        if (r != Z_STREAM_END) {
            std::cerr << "inflate failed with " << r << std::endl;
            return fail("Error: could not uncompress NML body (0)");
        }
        if (e != Z_OK) {
            std::cerr << "inflateEnd failed with " << e << std::endl;
            return fail("Error: could not uncompress NML body (0)");
        }
        // From here on a compressed body is parsed just like a plain one.
        body.assign(out.begin(), out.begin() + long(got));
    }
    const uint8_t *p = body.data();
    size_t left = body.size();
    if (left == 0 || p[0] != 0x01) return fail(Format("Error: expected NML Code 0x01, got 0x%02x", left ? p[0] : 0u));
    p++, left--;
    std::string text;
    // Reads one text run and converts it. The shared text buffer is cleared on each call, and p
    // ends up on the next structure code.
    auto take = [&](std::string &into) {
        if (!ignoreDataSections(p, left, text)) return false;
        into = handler.Convert(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        return true;
    };
    const char *kIllegal = "Error: ignoreDataSections() returned illegal data section";
    if (!take(n->title)) return fail(kIllegal);
    bool capped = false;
    // Items over the limit are discarded but parsing goes on, so a format error behind them still
    // fails the page.
    auto add = [&](NMLItem item) {
        if (n->items.size() < NML::MAX_ITEMS) n->items.push_back(std::move(item));
        else capped = true;
    };
    switch (type) {
        case NML::MENU:
            // An entry needs the code, two link bytes and at least one more byte; a shorter
            // remainder is ignored. For example 02 12 34 41 gives link 0x1234 with the text "A".
            while (left >= 4) {
                if (p[0] != 0x02) return fail(Format("Error: expected NML Code 0x02, got 0x%02x", p[0]));
                NMLItem item;
                item.link_id = uint16_t((p[1] << 8) | p[2]);
                // The link bytes are stepped over before the text is read, as they may be below
                // 0x10 and would end the text run.
                p += 3, left -= 3;
                if (!take(item.text)) return fail(kIllegal);
                add(std::move(item));
            }
            break;
        // Exactly one text follows the title, and bytes behind it are not looked at.
        case NML::PLAIN: {
            if (left == 0 || p[0] != 0x03) return fail(Format("Error: expected NML Code 0x03, got 0x%02x", left ? p[0] : 0u));
            p++, left--;
            NMLItem item;
            if (!take(item.text)) return fail(kIllegal);
            add(std::move(item));
            break;
        }
        case NML::LIST:
            while (left >= 4) {
                // Both codes start an ordinary item, and the difference between them is not kept.
                if (p[0] != 0x04 && p[0] != 0x05)
                    return fail(Format("Error: expected NML Code 0x04 or 0x05, got 0x%02x", p[0]));
                p++, left--;
                NMLItem item;
                if (!take(item.text)) return fail(kIllegal);
                add(std::move(item));
            }
            break;
        // The remaining types keep just their title, and further body data is ignored.
        default: break;
    }
    if (capped) std::cerr << "NML object " << n->object_id << ": items beyond " << NML::MAX_ITEMS << " dropped" << std::endl;
    // Set last, so a page counts as valid only after the whole parse has succeeded.
    n->valid = true;
    return n;
}
