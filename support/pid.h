#pragma once
// Discrete PID controller in incremental form:
//   y[n] = y[n-1] + A0 x[n] + A1 x[n-1] + A2 x[n-2]
// with A0 = Kp + Ki + Kd, A1 = -(Kp + 2 Kd), A2 = Kd (Ki per sample).

struct pid_inst_t {
    float A0, A1, A2;
    float state[3];  // x[n-1], x[n-2], y[n-1]
    float Kp, Ki, Kd;
};

// Derives A0..A2 from Kp, Ki, Kd; with reset also clears the history.
void pid_init(pid_inst_t *s, bool reset);
void pid_reset(pid_inst_t *s);
// One step: input x[n] -> output y[n].
float pid_run(pid_inst_t *s, float in);
