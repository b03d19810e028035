#pragma once
// The extension list: every extension's entry, called once at start-up in list order.
void extint_init();
// Without DRM, whose entry forks its receiver processes, for tests that drive the others
// in-process.
void extint_load_extensions(bool with_drm = true);
