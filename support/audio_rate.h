#pragma once
// The audio rates by name. A channel's audio runs at a whole multiple of the nominal rate
// (the configuration's choice: many narrow channels or fewer wide ones); its true rate
// follows the ADC clock and differs from the nominal one by the clock's error.
constexpr int AUDIO_RATE_NOMINAL = 12000;
constexpr int AUDIO_RATE_WIDE = 2 * AUDIO_RATE_NOMINAL;  // the wide configuration's
