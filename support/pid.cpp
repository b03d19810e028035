/*
 * pid_init must run before pid_run, and again after a gain changes.
 */
#include "support/pid.h"

void pid_init(pid_inst_t *s, bool reset) {
    s->A0 = s->Kp + s->Ki + s->Kd;
    s->A1 = -(s->Kp + 2.0f * s->Kd);
    s->A2 = s->Kd;
    if (reset) pid_reset(s);
}

void pid_reset(pid_inst_t *s) { s->state[0] = s->state[1] = s->state[2] = 0.0f; }

float pid_run(pid_inst_t *s, float in) {
    float out = s->A1 * s->state[0] + s->A2 * s->state[1] + s->state[2] + s->A0 * in;
    // Shifted before state[0] is overwritten, or x[n-2] would be lost.
    s->state[1] = s->state[0];
    s->state[0] = in;
    s->state[2] = out;
    return out;
}
