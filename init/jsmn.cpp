#include <cstddef>

#include "init/jsmn.h"

void jsmn_init(jsmn_parser *parser) {
    parser->pos = 0;
    parser->toknext = 0;
    parser->toksuper = -1;
}

static jsmntok_t *alloc_token(jsmn_parser *p, jsmntok_t *tokens, unsigned n) {
    if (p->toknext >= n) return nullptr;
    jsmntok_t *t = &tokens[p->toknext++];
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

static int parse_primitive(jsmn_parser *p, const char *js, size_t len, jsmntok_t *tokens, unsigned n) {
    unsigned start = p->pos;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        unsigned char c = (unsigned char) js[p->pos];
        if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ']' || c == '}' || c == ':')
            break;
        if (c < 32 || c >= 127) {
            p->pos = start;
            return JSMN_ERROR_INVAL;
        }
    }
    if (tokens == nullptr) {
        p->pos--;
        return 0;
    }
    jsmntok_t *t = alloc_token(p, tokens, n);
    if (t == nullptr) {
        p->pos = start;
        return JSMN_ERROR_NOMEM;
    }
    fill_token(t, JSMN_PRIMITIVE, (int) start, (int) p->pos);
    p->pos--;
    return 0;
}

static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static int parse_string(jsmn_parser *p, const char *js, size_t len, jsmntok_t *tokens, unsigned n) {
    unsigned start = p->pos;
    p->pos++;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        char c = js[p->pos];
        if (c == '"') {
            if (tokens == nullptr) return 0;
            jsmntok_t *t = alloc_token(p, tokens, n);
            if (t == nullptr) {
                p->pos = start;
                return JSMN_ERROR_NOMEM;
            }
            fill_token(t, JSMN_STRING, (int) start + 1, (int) p->pos);
            return 0;
        }
        if (c == '\\' && p->pos + 1 < len) {
            p->pos++;
            switch (js[p->pos]) {
                case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
                    break;
                case 'u':
                    p->pos++;
                    for (int i = 0; i < 4 && p->pos < len && js[p->pos] != '\0'; i++) {
                        if (!is_hex(js[p->pos])) {
                            p->pos = start;
                            return JSMN_ERROR_INVAL;
                        }
                        p->pos++;
                    }
                    p->pos--;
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
// closing brackets and commas O(1) instead of a backward scan over all earlier tokens
// (quadratic on long flat lists); past MAX_DEPTH the scan is used instead.
#define MAX_DEPTH 256

int jsmn_parse(jsmn_parser *p, const char *js, size_t len, jsmntok_t *tokens, unsigned n) {
    int count = (int) p->toknext;
    int stack[MAX_DEPTH];
    int depth = 0;
    bool deep = false;
    if (tokens != nullptr) {
        for (unsigned i = 0; i < p->toknext && !deep; i++)
            if (tokens[i].start != -1 && tokens[i].end == -1) {
                if (depth == MAX_DEPTH) deep = true;
                else stack[depth++] = (int) i;
            }
    }
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        char c = js[p->pos];
        switch (c) {
            case '{':
            case '[': {
                count++;
                if (tokens == nullptr) break;
                jsmntok_t *t = alloc_token(p, tokens, n);
                if (t == nullptr) return JSMN_ERROR_NOMEM;
                if (p->toksuper != -1) tokens[p->toksuper].size++;
                t->type = (c == '{') ? JSMN_OBJECT : JSMN_ARRAY;
                t->start = (int) p->pos;
                p->toksuper = (int) p->toknext - 1;
                if (!deep) {
                    if (depth == MAX_DEPTH) deep = true;
                    else stack[depth++] = p->toksuper;
                }
                break;
            }
            case '}':
            case ']': {
                if (tokens == nullptr) break;
                int type = (c == '}') ? JSMN_OBJECT : JSMN_ARRAY;
                if (!deep) {
                    if (depth == 0) return JSMN_ERROR_INVAL;
                    jsmntok_t *t = &tokens[stack[depth - 1]];
                    if (t->type != type) return JSMN_ERROR_INVAL;
                    t->end = (int) p->pos + 1;
                    depth--;
                    p->toksuper = depth ? stack[depth - 1] : -1;
                    break;
                }
                int i;
                for (i = (int) p->toknext - 1; i >= 0; i--) {
                    jsmntok_t *t = &tokens[i];
                    if (t->start != -1 && t->end == -1) {
                        if (t->type != type) return JSMN_ERROR_INVAL;
                        p->toksuper = -1;
                        t->end = (int) p->pos + 1;
                        break;
                    }
                }
                if (i == -1) return JSMN_ERROR_INVAL;
                for (; i >= 0; i--) {
                    jsmntok_t *t = &tokens[i];
                    if (t->start != -1 && t->end == -1) {
                        p->toksuper = i;
                        break;
                    }
                }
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
                p->toksuper = (int) p->toknext - 1;
                break;
            case ',':
                if (tokens != nullptr && p->toksuper != -1 && tokens[p->toksuper].type != JSMN_ARRAY &&
                    tokens[p->toksuper].type != JSMN_OBJECT) {
                    if (!deep) {
                        if (depth) p->toksuper = stack[depth - 1];
                        break;
                    }
                    for (int i = (int) p->toknext - 1; i >= 0; i--) {
                        jsmntok_t *t = &tokens[i];
                        if ((t->type == JSMN_ARRAY || t->type == JSMN_OBJECT) && t->start != -1 && t->end == -1) {
                            p->toksuper = i;
                            break;
                        }
                    }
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
    if (tokens != nullptr) {
        if (!deep) return depth ? JSMN_ERROR_PART : count;
        for (int i = (int) p->toknext - 1; i >= 0; i--)
            if (tokens[i].start != -1 && tokens[i].end == -1) return JSMN_ERROR_PART;
    }
    return count;
}
