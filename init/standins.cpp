// Stand-ins for subsystems that are not built yet, all in this one file. Each is a plain
// (strong) definition declared by the header its real code uses: when the real definition
// lands, keeping the stand-in is a duplicate-symbol link error (the library is linked whole),
// and a stand-in whose signature drifts from its header fails to compile (this file is built
// with -Werror=missing-declarations). Whoever builds a subsystem deletes its rows here.
#include <cstdlib>
#include <cstring>

#include "extensions/DRM/DRM.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "services/startup.h"
#include "net/blacklist.h"
#include "net/services.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/stream_env.h"
#include "support/log.h"
#include "support/task.h"
#include "web/iparams.h"
#include "web/web.h"
#include "zynq/clock.h"

// Every subsystem is built now: none is left.

