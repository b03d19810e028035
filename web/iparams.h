#pragma once
// Template parameters of the HTML pages: "%[NAME]" in a page is replaced by the
// parameter's decoded value.
#include <cstddef>

#define N_IPARAMS 256
// Room for members of "index_html_params": the rest is kept for the three generated
// lists and the public address ("IP_PUB").
#define N_IPARAMS_CFG (N_IPARAMS - 4)

struct iparam_t {
    char *name;
    char *value;
    char *value_decoded;  // what pages receive
};

extern iparam_t iparams[N_IPARAMS];
extern int n_iparams;

void iparams_build();
void iparams_add(const char *name, const char *value);

struct iparams_expanded_t {
    char *data;  // malloc'ed; the caller frees it
    size_t size;
    bool dirty;  // at least one token was replaced
};
iparams_expanded_t iparams_expand(const char *data, size_t size);

// Script and style tags of the registered extensions (kstr, the caller frees it; null:
// none), filled by the extension host from a static initialiser.
extern char *(*iparams_script_tags)();
