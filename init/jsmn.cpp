/*
 * Turns JSON text into a flat token array in one forward pass. jsmn_parse switches on the
 * character at pos and hands strings and bare words to parse_string and parse_primitive, which
 * leave pos on the last character they used because the main loop steps past it. The parser struct
 * carries pos, toknext and toksuper between calls, so a caller runs jsmn_init first, and again
 * between a counting pass and a filling pass.
 */
#include <cstddef>
#include <vector>

#include "init/jsmn.h"

void jsmn_init(jsmn_parser *parser) {
    parser->pos = 0;
    parser->toknext = 0;
    // -1 stands for no parent: a token at top level adds to nobody's size.
    parser->toksuper = -1;
}

static jsmntok_t *alloc_token(jsmn_parser *p, jsmntok_t *tokens, unsigned n) {
    if (p->toknext >= n) return nullptr;
    jsmntok_t *t = &tokens[p->toknext++];
    // start set with end still -1 is how jsmn_parse later recognises a container that is open.
    t->start = t->end = -1;
    t->size = 0;
    t->type = JSMN_UNDEFINED;
    return t;
}

static void fill_token(jsmntok_t *t, int type, int start, int end) {
    t->type = type;
    t->start = start;
    t->end = end;
    t->size = 0;
}

// For "12," at 0 the scan stops at pos 2, the token covers 0 to 2, and p->pos becomes 1 so that
// the main loop lands on the comma. The first character is never a terminator, since jsmn_parse
// handles those itself, so pos - 1 cannot fall below start.
static int parse_primitive(jsmn_parser *p, const char *js, size_t len, jsmntok_t *tokens, unsigned n) {
    unsigned start = p->pos;
    unsigned pos = start;
    for (; pos < len && js[pos] != '\0'; pos++) {
        unsigned char c = (unsigned char) js[pos];
        if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ']' || c == '}' || c == ':')
            break;
        if (c < 32 || c >= 127) {
            p->pos = start;
            return JSMN_ERROR_INVAL;
        }
    }
    if (tokens == nullptr) {
        p->pos = pos - 1;
        return 0;
    }
    jsmntok_t *t = alloc_token(p, tokens, n);
    if (t == nullptr) {
        // Back to the first character, so a call with a larger array can read this value again.
        p->pos = start;
        return JSMN_ERROR_NOMEM;
    }
    fill_token(t, JSMN_PRIMITIVE, (int) start, (int) pos);
    p->pos = pos - 1;
    return 0;
}

static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The token leaves out both quotes: "ab" with its opening quote at 0 gives start 1 and end 3.
static int parse_string(jsmn_parser *p, const char *js, size_t len, jsmntok_t *tokens, unsigned n) {
    unsigned start = p->pos;
    unsigned pos = start + 1;
    for (; pos < len && js[pos] != '\0'; pos++) {
        char c = js[pos];
        if (c == '"') {
            p->pos = pos;
            if (tokens == nullptr) return 0;
            jsmntok_t *t = alloc_token(p, tokens, n);
            if (t == nullptr) {
                p->pos = start;
                return JSMN_ERROR_NOMEM;
            }
            fill_token(t, JSMN_STRING, (int) start + 1, (int) pos);
            return 0;
        }
        // The escaped character is stepped over here, so a \" does not end the string.
        if (c == '\\' && pos + 1 < len) {
            pos++;
            switch (js[pos]) {
                case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
                    break;
                case 'u':
                    pos++;
                    for (int i = 0; i < 4 && pos < len && js[pos] != '\0'; i++) {
                        if (!is_hex(js[pos])) {
                            p->pos = start;
                            return JSMN_ERROR_INVAL;
                        }
                        pos++;
                    }
                    // The digit loop stops one past the last digit and the outer loop adds one
                    // more, hence the step back.
                    pos--;
                    break;
                default:
                    p->pos = start;
                    return JSMN_ERROR_INVAL;
            }
        }
    }
    p->pos = start;
    return JSMN_ERROR_PART;
}

// The open containers are always nested, innermost last. Keeping them on a stack makes
// closing brackets and commas O(1) instead of a backward scan over all earlier tokens, so
// a document parses in linear time however long or deep it is.
int jsmn_parse(jsmn_parser *p, const char *js, size_t len, jsmntok_t *tokens, unsigned n) {
    // Tokens from an earlier call that ran out of slots are included, so a resumed parse returns
    // the total.
    int count = (int) p->toknext;
    std::vector<int> stack;
    if (tokens != nullptr) {
        // Resuming after JSMN_ERROR_NOMEM: the containers still open, in order.
        for (unsigned i = 0; i < p->toknext; i++)
            if (tokens[i].start != -1 && tokens[i].end == -1 &&
                (tokens[i].type == JSMN_OBJECT || tokens[i].type == JSMN_ARRAY))
                stack.push_back((int) i);
    }
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        char c = js[p->pos];
        switch (c) {
            case '{':
            case '[': {
                count++;
                // A counting pass tracks no nesting; mismatched or unclosed brackets show up only
                // in the pass that fills tokens.
                if (tokens == nullptr) break;
                jsmntok_t *t = alloc_token(p, tokens, n);
                if (t == nullptr) return JSMN_ERROR_NOMEM;
                // The parent is credited before toksuper moves to the new container.
                if (p->toksuper != -1) tokens[p->toksuper].size++;
                t->type = (c == '{') ? JSMN_OBJECT : JSMN_ARRAY;
                t->start = (int) p->pos;
                p->toksuper = (int) p->toknext - 1;
                stack.push_back(p->toksuper);
                break;
            }
            case '}':
            case ']': {
                if (tokens == nullptr) break;
                int type = (c == '}') ? JSMN_OBJECT : JSMN_ARRAY;
                if (stack.empty()) return JSMN_ERROR_INVAL;
                jsmntok_t *t = &tokens[stack.back()];
                // A closing bracket must match the innermost open container, so "[}" is refused.
                if (t->type != type) return JSMN_ERROR_INVAL;
                t->end = (int) p->pos + 1;
                stack.pop_back();
                p->toksuper = stack.empty() ? -1 : stack.back();
                break;
            }
            case '"': {
                int r = parse_string(p, js, len, tokens, n);
                if (r < 0) return r;
                count++;
                if (p->toksuper != -1 && tokens != nullptr) tokens[p->toksuper].size++;
                break;
            }
            case '\t': case '\r': case '\n': case ' ':
                break;
            case ':':
                // The key just stored becomes the parent of its value. In {"a":1,"b":2} each key
                // ends with size 1 and the object with size 2. While counting, toknext stays 0 and
                // this gives -1.
                p->toksuper = (int) p->toknext - 1;
                break;
            case ',':
                // After a key's value the parent goes back to the enclosing container, otherwise
                // the next key would count as a child of the previous one.
                if (tokens != nullptr && p->toksuper != -1 && tokens[p->toksuper].type != JSMN_ARRAY &&
                    tokens[p->toksuper].type != JSMN_OBJECT) {
                    if (!stack.empty()) p->toksuper = stack.back();
                }
                break;
            default: {
                int r = parse_primitive(p, js, len, tokens, n);
                if (r < 0) return r;
                count++;
                if (p->toksuper != -1 && tokens != nullptr) tokens[p->toksuper].size++;
                break;
            }
        }
    }
    if (tokens != nullptr && !stack.empty()) return JSMN_ERROR_PART;
    return count;
}
