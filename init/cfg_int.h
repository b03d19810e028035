#pragma once
// Internals shared by the configuration store's own files (and its tests).
#include "init/cfg.h"

char *cfg_decode_copy(const char *s, int len);
void cfg_remove_comments(char *s);
int cfg_tok_skip(const cfg_t *c, int i);
void cfg_grow_json(cfg_t *c, int size);
// Tests: forget a global object so that it can be initialised again.
void cfg_reset_for_test(cfg_t *c);
// Tests: the SD-card copy of the last save, and a hook run in the middle of a save.
extern void (*cfg_save_test_hook)(int stage);
