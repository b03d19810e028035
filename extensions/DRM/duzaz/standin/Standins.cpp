/*
 * Turns an audio coding number into text, following EAudCod order.
 */
#include "extensions/DRM/duzaz/standin/Standins.h"

const char *CAudioParam::CodingName(int c) {
    static const char *const names[] = {"AAC", "OPUS", "RESERVED", "xHE_AAC", "NONE"};
    return (c >= 0 && c < 5) ? names[c] : "";
}
