/*
 * A linear scan of mode_table turns a mode name into its index.
 */
#include "rx/mode.h"

#include <strings.h>

int mode_lookup(const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < N_MODE; i++)
        if (strcasecmp(name, mode_table[i].name) == 0) return i;
    return -1;
}
