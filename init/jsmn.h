#pragma once
// A small lenient JSON tokenizer: one flat array of tokens that point into the text.
// Bare words are accepted as primitives; strings are checked only for their escapes.
#include <cstddef>

enum jsmntype_t {
    JSMN_UNDEFINED = 0,
    JSMN_OBJECT = 1,
    JSMN_ARRAY = 2,
    JSMN_STRING = 4,
    JSMN_PRIMITIVE = 8,
};

enum jsmnerr_t {
    JSMN_ERROR_NOMEM = -1,  // not enough token slots
    JSMN_ERROR_INVAL = -2,  // invalid character
    JSMN_ERROR_PART = -3,   // text ends inside a value
};

struct jsmntok_t {
    int type;   // jsmntype_t
    int start;  // first character (strings: after the opening quote)
    int end;    // after the last character (strings: the closing quote); -1 while open
    int size;   // members or elements of a container; 1 for a key string
};
static_assert(sizeof(jsmntok_t) == 16);

struct jsmn_parser {
    unsigned pos;
    unsigned toknext;
    int toksuper;
};

void jsmn_init(jsmn_parser *parser);
// Returns the token count or a jsmnerr_t. With tokens == nullptr only counts.
int jsmn_parse(jsmn_parser *parser, const char *js, size_t len, jsmntok_t *tokens, unsigned num_tokens);
