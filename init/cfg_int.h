#pragma once
// Internals shared by the configuration store's own files (and its tests).
#include "init/cfg.h"

char *cfg_decode_copy(const char *s, int len);
void cfg_remove_comments(char *s);
int cfg_tok_skip(const cfg_t *c, int i);
void cfg_grow_json(cfg_t *c, int size);
// The tokens are new: the index of the top level is made again at the next look-up.
void cfg_index_drop(cfg_t *c);
// Tests: forget a global object so that it can be initialised again.
void cfg_reset_for_test(cfg_t *c);
// Files written by cfg_save_json since start (tests count saves with it).
extern int cfg_saves;
