#pragma once
// The body of a DRM channel's child process.
#include "extensions/DRM/duzaz/sound/SoundInterface.h"

// Serves DRM channel c until a receiver step throws; `input` replaces the channel's ring
// reader (tests), null for the ring. Returns after writing the error to standard error.
void drm_child_run(int c, CSoundInInterface *input);
