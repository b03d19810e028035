#include "extensions/DRM/DRM.h"
#include "init/startup.h"

// Placeholder until the extension framework registers the extensions itself.
void extint_init() { DRM_main(); }
