#pragma once
// Loads a configuration object from the current board root, again when it was loaded.
#include "init/cfg.h"

inline void web_test_cfg_load(cfg_t *c) {
    if (!c->init)
        cfg_init(c, 0);
    else
        _cfg_load_json(c);
}
