/*
 * Parses JSON text by recursive descent into a tree of Value nodes and offers typed lookups on it.
 * parse() runs a Parser whose value() dispatches on the next character and recurses through
 * array() and object(), all sharing one cursor and one error string. The first failure makes each
 * caller return false at once, and the finished tree is moved to the output only on success.
 */
#include "zynq/sim/json.h"

#include <cstdlib>
#include <cstring>

namespace simjson {

// Linear search in file order, so of duplicate keys the first wins. The pointer refers into this
// tree and is good only while the tree is unchanged; it is null for a missing key or a non-object.
const Value *Value::get(const std::string &key) const {
    if (kind != Object) return nullptr;
    for (const auto &kv : obj)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// No conversion between kinds: a value written as "5" in quotes is a String and gives the default.
double Value::number(const std::string &key, double dflt) const {
    const Value *v = get(key);
    return v && v->kind == Number ? v->num : dflt;
}

std::string Value::string(const std::string &key, const std::string &dflt) const {
    const Value *v = get(key);
    return v && v->kind == String ? v->str : dflt;
}

bool Value::boolean(const std::string &key, bool dflt) const {
    const Value *v = get(key);
    return v && v->kind == Bool ? v->b : dflt;
}

namespace {
// Holds a reference to the text, which must outlive the parser. The cursor i marks the first
// unread byte; every parsing step leaves it just past what it accepted.
struct Parser {
    explicit Parser(const std::string &text) : s(text) {}
    const std::string &s;
    size_t i = 0;
    std::string err;
    int depth = 0;

    // Returns false so that callers can write return fail(...). An earlier message is kept,
    // because the first one marks where the trouble began.
    bool fail(const char *why) {
        if (err.empty()) err = "offset " + std::to_string(i) + ": " + why;
        return false;
    }
    void ws() {
        while (i < s.size() && strchr(" \t\r\n", s[i])) i++;
    }
    bool lit(const char *w) {
        size_t n = strlen(w);
        // compare() clips at the end of the text, so a cut-off word simply differs. What follows
        // the word is judged by the caller: in "truex" the x is rejected there.
        if (s.compare(i, n, w) != 0) return fail("unknown word");
        i += n;
        return true;
    }
    // The lead byte tells the length and each later byte carries six bits. For 0xe9 the two bytes
    // are 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
    static void put_utf8(std::string &o, unsigned cp) {
        if (cp < 0x80) o += (char) cp;
        else if (cp < 0x800) {
            o += (char) (0xc0 | (cp >> 6));
            o += (char) (0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            o += (char) (0xe0 | (cp >> 12));
            o += (char) (0x80 | ((cp >> 6) & 0x3f));
            o += (char) (0x80 | (cp & 0x3f));
        } else {
            o += (char) (0xf0 | (cp >> 18));
            o += (char) (0x80 | ((cp >> 12) & 0x3f));
            o += (char) (0x80 | ((cp >> 6) & 0x3f));
            o += (char) (0x80 | (cp & 0x3f));
        }
    }
    bool hex4(unsigned *cp) {
        if (i + 4 > s.size()) return fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return fail("bad \\u escape");
        }
        *cp = v;
        return true;
    }
    // Expects the cursor on the opening quote and appends decoded bytes to o. Bytes from 0x80 up
    // are copied as they are, without a UTF-8 check.
    bool str(std::string &o) {
        i++;  // opening quote
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes would otherwise be negative and
            // count as control characters.
            if ((unsigned char) c < 0x20) return fail("control character in string");
            if (c != '\\') {
                o += c;
                continue;
            }
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
                case '"': o += '"'; break;
                case '\\': o += '\\'; break;
                case '/': o += '/'; break;
                case 'b': o += '\b'; break;
                case 'f': o += '\f'; break;
                case 'n': o += '\n'; break;
                case 'r': o += '\r'; break;
                case 't': o += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(&cp)) return false;
                    // A high surrogate followed by another escape forms one code point. For d83d
                    // de00 that is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
                    if (cp >= 0xd800 && cp < 0xdc00 && s.compare(i, 2, "\\u") == 0) {
                        i += 2;
                        unsigned lo = 0;
                        if (!hex4(&lo)) return false;
                        if (lo < 0xdc00 || lo > 0xdfff) return fail("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    }
                    put_utf8(o, cp);
                    break;
                }
                default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    // The grammar is checked by hand first, because strtod alone would also take hexadecimal,
    // "inf" or a leading plus.
    bool number(Value &v) {
        size_t st = i;
        if (i < s.size() && s[i] == '-') i++;
        if (i >= s.size() || !isdigit((unsigned char) s[i])) return fail("bad number");
        while (i < s.size() && isdigit((unsigned char) s[i])) i++;
        if (i < s.size() && s[i] == '.') {
            i++;
            if (i >= s.size() || !isdigit((unsigned char) s[i])) return fail("bad number");
            while (i < s.size() && isdigit((unsigned char) s[i])) i++;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            if (i >= s.size() || !isdigit((unsigned char) s[i])) return fail("bad number");
            while (i < s.size() && isdigit((unsigned char) s[i])) i++;
        }
        v.kind = Value::Number;
        v.num = strtod(s.substr(st, i - st).c_str(), nullptr);
        return true;
    }
    bool value(Value &v) {
        // Bounds the recursion through array() and object(). The root counts as level 1, so level
        // 65 is refused.
        if (++depth > 64) return fail("nested too deeply");
        ws();
        if (i >= s.size()) return fail("unexpected end");
        char c = s[i];
        bool ok;
        if (c == '{') ok = object(v);
        else if (c == '[') ok = array(v);
        else if (c == '"') {
            v.kind = Value::String;
            ok = str(v.str);
        } else if (c == 't') {
            v.kind = Value::Bool;
            v.b = true;
            ok = lit("true");
        } else if (c == 'f') {
            v.kind = Value::Bool;
            ok = lit("false");
        } else if (c == 'n') {
            // Nothing to store: v arrives freshly constructed, with kind Null and b false, which
            // the "false" branch relies on too.
            ok = lit("null");
        } else ok = number(v);
        depth--;
        return ok;
    }
    bool array(Value &v) {
        v.kind = Value::Array;
        i++;
        ws();
        if (i < s.size() && s[i] == ']') {
            i++;
            return true;
        }
        for (;;) {
            // The element is built in place. Nested calls grow only the element's own vectors, so
            // the reference to back() holds. After a trailing comma value() meets the bracket and
            // fails.
            v.arr.emplace_back();
            if (!value(v.arr.back())) return false;
            ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    bool object(Value &v) {
        v.kind = Value::Object;
        i++;
        ws();
        if (i < s.size() && s[i] == '}') {
            i++;
            return true;
        }
        for (;;) {
            ws();
            if (i >= s.size() || s[i] != '"') return fail("expected a key");
            std::string key;
            if (!str(key)) return false;
            ws();
            if (i >= s.size() || s[i] != ':') return fail("expected :");
            i++;
            // Duplicate keys are both stored; get() finds the earlier one.
            v.obj.emplace_back(std::move(key), Value());
            if (!value(v.obj.back().second)) return false;
            ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            return fail("expected , or }");
        }
    }
};
}  // namespace

// On failure *out keeps its old content. err may be null.
bool parse(const std::string &text, Value *out, std::string *err) {
    Parser p(text);
    Value v;
    bool ok = p.value(v);
    if (ok) {
        p.ws();
        // Only whitespace may follow the root value: "{} x" fails at offset 3.
        if (p.i != text.size()) ok = p.fail("text after the value");
    }
    if (!ok) {
        if (err) *err = p.err;
        return false;
    }
    *out = std::move(v);
    return true;
}

}  // namespace simjson
