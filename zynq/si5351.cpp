/*
 * Turns wanted output frequencies into PLL and divider settings and writes them to the clock chip
 * through the register interface. A request enters at set_freq, passes through the R divider
 * choice and the multisynth calculation, and ends in set_ms; only a fast output also moves its
 * PLL. The calculations rely on the PLL frequencies, output frequencies and PLL assignments
 * remembered in the object, not on values read back from the chip, so the two must stay in step.
 * Output and PLL frequencies are in hundredths of Hz, references in Hz. init has to succeed before
 * outputs are set.
 */
#include "zynq/si5351.h"

#include <unistd.h>

#include "support/log.h"

// Sets up memory only, without bus traffic. A clk_freq of 0 marks an output not in use, which
// set_freq skips when it looks for others on the same PLL.
Si5351::Si5351(u8 addr, I2CInterface *i) : i2c_bus_addr(addr), iface(i) {
    xtal_freq[0] = SI5351_XTAL_FREQ;
    xtal_freq[1] = 0;
    ref_correction[0] = ref_correction[1] = 0;
    plla_ref_osc = pllb_ref_osc = SI5351_PLL_INPUT_XO;
    clkin_div = SI5351_CLKIN_DIV_1;
    plla_freq = pllb_freq = 0;
    for (int i = 0; i < 8; i++) {
        clk_freq[i] = 0;
        pll_assignment[i] = SI5351_PLLA;
        clk_first_set[i] = false;
    }
}

bool Si5351::init(u8 xtal_load, u32 ref_freq, s32 correction) {
    if (iface->check_device(i2c_bus_addr) != I2C_ERR_NONE) return false;

    // A device that never leaves its initialising state must not hang start-up.
    bool ready = false;
    for (int waited_ms = 0; waited_ms <= SI5351_INIT_WAIT_MS; waited_ms++) {
        if ((read(SI5351_DEVICE_STATUS) & SI5351_STATUS_SYS_INIT) == 0) {
            ready = true;
            break;
        }
        usleep(1000);
    }
    if (!ready) {
        log_printf("i2c si5351 did not finish initialising within %d ms\n", SI5351_INIT_WAIT_MS);
        return false;
    }

    write(SI5351_CRYSTAL_LOAD, (u8) ((xtal_load & SI5351_CRYSTAL_LOAD_MASK) | 0x12));

    if (ref_freq == 0) ref_freq = SI5351_XTAL_FREQ;
    // A reference above 30 MHz is stored divided: 50 MHz is kept as 25 MHz. Above 100 MHz the
    // previous value stays.
    if (ref_freq <= 30000000) xtal_freq[0] = ref_freq;
    else if (ref_freq <= 60000000) xtal_freq[0] = ref_freq / 2;
    else if (ref_freq <= 100000000) xtal_freq[0] = ref_freq / 4;
    ref_correction[SI5351_PLL_INPUT_XO] = correction;

    reset();
    return true;
}

void Si5351::reset() {
    // These are whole-byte writes, so a source, drive strength or inversion chosen earlier is
    // overwritten; such settings belong after init.
    for (int i = 0; i < 8; i++) write((u8) (SI5351_CLK0_CTRL + i), SI5351_CLK_POWERDOWN);
    for (int i = 0; i < 8; i++) write((u8) (SI5351_CLK0_CTRL + i), SI5351_CLK_INPUT_MULTISYNTH_N);

    set_pll(SI5351_PLL_FIXED, SI5351_PLLA);
    set_pll(SI5351_PLL_FIXED, SI5351_PLLB);

    pll_assignment[6] = pll_assignment[7] = SI5351_PLLB;
    set_ms_source(SI5351_CLK6, SI5351_PLLB);
    set_ms_source(SI5351_CLK7, SI5351_PLLB);

    write(SI5351_VXCO_PARAMETERS_LOW, 0);
    write(SI5351_VXCO_PARAMETERS_LOW + 1, 0);
    write(SI5351_VXCO_PARAMETERS_LOW + 2, 0);

    pll_reset(SI5351_PLLA);
    pll_reset(SI5351_PLLB);

    // A set bit disables an output. With clk_first_set cleared as well, the first set_freq for
    // each output switches it on again.
    write(SI5351_OUTPUT_ENABLE_CTRL, 0xff);
    for (int i = 0; i < 8; i++) {
        clk_freq[i] = 0;
        clk_first_set[i] = false;
    }
}

// Reference of a PLL input in hundredths of Hz with its correction applied in fixed
// point (ppb scaled by 2^31).
// (a * b) >> 31 of the full 128-bit product, kept to 64 bits. The board's 32-bit ARM has
// no __int128.
static s64 mul_shr31(s64 a, s64 b) {
#ifdef __SIZEOF_INT128__
    // The right shift of a negative product rounds towards minus infinity; the branch below gives
    // the same result.
    return (s64) (((__int128) a * b) >> 31);
#else
    // Works on magnitudes and restores the sign at the end. Subtracting from an unsigned zero also
    // handles the most negative value, which has no positive counterpart.
    bool neg = (a < 0) != (b < 0);
    u64 ua = a < 0 ? 0 - (u64) a : (u64) a, ub = b < 0 ? 0 - (u64) b : (u64) b;
    u64 a_lo = ua & 0xffffffffu, a_hi = ua >> 32, b_lo = ub & 0xffffffffu, b_hi = ub >> 32;
    u64 ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    // Three values below 2^32 cannot overflow 64 bits; what exceeds 32 bits is the carry added to
    // the high half.
    u64 mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    u64 lo = (ll & 0xffffffffu) | (mid << 32);
    u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if (neg) {
        // Two's complement negation across both halves: the carry reaches hi only when lo becomes
        // zero.
        lo = ~lo + 1;
        hi = ~hi + (lo == 0);
    }
    return (s64) ((lo >> 31) | (hi << 33));
#endif
}

static u64 corrected_ref(u32 xtal, s32 correction) {
    // For 25 MHz and +1000 ppb, ref is 2500000000 and corr_fp is 2147, which adds 2499, or about
    // 25 Hz. A positive correction therefore means a reference that runs fast, and leads to a
    // smaller PLL multiplier.
    s64 ref = (s64) xtal * 100;
    s64 corr_fp = ((s64) correction << 31) / 1000000000LL;
    ref += mul_shr31(ref, corr_fp);
    return (u64) ref;
}

// P1/P2/P3 of a divider a + b / c.
static si5351_reg_set_t divider_params(u64 a, u64 b, u64 c) {
    // For 10 + 1/3, 128 / 3 rounds down to 42, so P1 = 1280 + 42 - 512 = 810, P2 = 128 - 126 = 2
    // and P3 = 3. The whole part must be at least 4, or P1 would wrap below zero.
    u64 f128 = (128 * b) / c;
    si5351_reg_set_t r;
    r.p1 = (u32) (128 * a + f128 - 512);
    r.p2 = (u32) (128 * b - c * f128);
    r.p3 = (u32) c;
    return r;
}

// Finds the multiplier a + b / c that brings the reference to freq and returns freq after
// limiting. With an uncorrected 25 MHz reference, 876 MHz gives a = 35 and a remainder of 1 MHz,
// so b is 1/25 of the denominator. Rounding b down is not reflected in the returned value.
u64 Si5351::pll_calc(si5351_pll pll, u64 freq, si5351_reg_set_t *reg, s32 correction, u8) {
    si5351_pll_input input = pll == SI5351_PLLA ? plla_ref_osc : pllb_ref_osc;
    u64 ref = corrected_ref(xtal_freq[input], correction);
    if (ref == 0) return 0;

    if (freq < SI5351_PLL_VCO_MIN) freq = SI5351_PLL_VCO_MIN;
    if (freq > SI5351_PLL_VCO_MAX) freq = SI5351_PLL_VCO_MAX;

    u64 a = freq / ref;
    if (a < SI5351_PLL_A_MIN) freq = ref * SI5351_PLL_A_MIN;
    if (a > SI5351_PLL_A_MAX) freq = ref * SI5351_PLL_A_MAX;
    // Recomputed because a limit may just have replaced freq with an exact multiple of ref, which
    // makes b zero.
    a = freq / ref;

    u64 b = ((freq % ref) * SI5351_FRAC_DENOM) / ref;
    u64 c = b ? SI5351_FRAC_DENOM : 1;
    *reg = divider_params(a, b, c);
    return freq;
}

// Packs the three parameters into eight consecutive registers sent as one block. P1 has room for
// 18 bits, P2 and P3 for 20 each, and the top bits of P2 and P3 share byte 5. third_high carries
// the multisynth's extra bits in byte 2 and is 0 for a PLL.
void Si5351::write_param_block(u8 base, const si5351_reg_set_t &r, u8 third_high) {
    u8 p[8];
    p[0] = (u8) (r.p3 >> 8);
    p[1] = (u8) r.p3;
    p[2] = (u8) (third_high | ((r.p1 >> 16) & 0x03));
    p[3] = (u8) (r.p1 >> 8);
    p[4] = (u8) r.p1;
    p[5] = (u8) (((r.p3 >> 12) & 0xf0) | ((r.p2 >> 16) & 0x0f));
    p[6] = (u8) (r.p2 >> 8);
    p[7] = (u8) r.p2;
    iface->write_bulk(i2c_bus_addr, base, 8, p);
}

void Si5351::set_pll(u64 pll_freq, si5351_pll pll) {
    si5351_reg_set_t r;
    si5351_pll_input input = pll == SI5351_PLLA ? plla_ref_osc : pllb_ref_osc;
    // The limited frequency is what gets remembered, since the output dividers are computed from
    // it. Outputs already running on this PLL keep their dividers and so change frequency until
    // they are recalculated.
    u64 f = pll_calc(pll, pll_freq, &r, ref_correction[input], 0);
    write_param_block(pll == SI5351_PLLA ? SI5351_PLLA_PARAMETERS : SI5351_PLLB_PARAMETERS, r, 0);
    if (pll == SI5351_PLLA) plla_freq = f;
    else pllb_freq = f;
}

// Has two modes. With pll_freq 0 it picks an integer divider and returns the PLL frequency needed:
// if the VCO maximum is 900 MHz, 120 MHz gives 7, lowered to 6, and a 720 MHz PLL. Otherwise the
// PLL is fixed, the divider may be fractional, and the limited output frequency is returned.
u64 Si5351::multisynth_calc(u64 freq, u64 pll_freq, si5351_reg_set_t *reg) {
    if (freq > SI5351_MULTISYNTH_MAX_FREQ) freq = SI5351_MULTISYNTH_MAX_FREQ;
    if (freq < SI5351_MULTISYNTH_MIN_FREQ) freq = SI5351_MULTISYNTH_MIN_FREQ;
    bool divby4 = freq >= SI5351_MULTISYNTH_DIVBY4_FREQ;

    u64 a, b = 0, c = 1;
    bool choose_pll = pll_freq == 0;
    if (choose_pll) {
        if (divby4) {
            a = 4;
        } else {
            a = (SI5351_PLL_VCO_MAX) / freq;
            if (a == 5) a = 4;  // odd dividers are not allowed in integer mode
            if (a == 7) a = 6;
        }
        pll_freq = a * freq;
    } else {
        a = pll_freq / freq;
        if (a < SI5351_MULTISYNTH_A_MIN) freq = pll_freq / SI5351_MULTISYNTH_A_MIN;
        if (a > SI5351_MULTISYNTH_A_MAX) freq = pll_freq / SI5351_MULTISYNTH_A_MAX;
        a = pll_freq / freq;
        b = ((pll_freq % freq) * SI5351_FRAC_DENOM) / freq;
        c = b ? SI5351_FRAC_DENOM : 1;
    }

    // The ratio of 4 is selected by separate bits that set_ms adds, so the parameters are fixed
    // here.
    if (divby4) {
        reg->p1 = 0;
        reg->p2 = 0;
        reg->p3 = 1;
    } else {
        *reg = divider_params(a, b, c);
    }
    return choose_pll ? pll_freq : freq;
}

u64 Si5351::multisynth67_calc(u64 freq, u64 pll_freq, si5351_reg_set_t *reg) {
    if (freq > SI5351_CLKOUT67_MAX_FREQ) freq = SI5351_CLKOUT67_MAX_FREQ;
    if (freq < SI5351_MULTISYNTH_MIN_FREQ) freq = SI5351_MULTISYNTH_MIN_FREQ;
    u64 a = pll_freq / freq;
    if (a < SI5351_MULTISYNTH_A_MIN) a = SI5351_MULTISYNTH_A_MIN;
    if (a > SI5351_MULTISYNTH67_A_MAX) a = SI5351_MULTISYNTH67_A_MAX;
    // Clearing the lowest bit rounds down, which raises the output: 800 MHz for 15 MHz gives 53,
    // then 52, and 15.38 MHz.
    a &= ~1ULL;  // outputs 6 and 7 divide by even integers only
    reg->p1 = (u32) a;
    reg->p2 = 0;
    reg->p3 = 0;
    return pll_freq / a;
}

// Outputs below 500 kHz run their multisynth at a multiple and divide it back.
u8 Si5351::select_r_div(u64 *freq) {
    static constexpr struct {
        u64 lo;
        u8 code;
    } steps[] = {{400000, 7}, {800000, 6}, {1600000, 5}, {3200000, 4},
                 {6400000, 3}, {12800000, 2}, {25600000, 1}};
    // The code is the power of two to divide by. 10 kHz is 1000000, falls in the 800000 row and
    // becomes 64000000 (640 kHz) with code 6, since 640 / 64 = 10. Below 4 kHz no row matches and
    // the frequency is left alone.
    u64 f = *freq;
    if (f >= SI5351_MULTISYNTH_MIN_FREQ) return SI5351_OUTPUT_CLK_DIV_1;
    for (int i = (int) ARRAY_LEN(steps) - 1; i >= 0; i--) {
        u64 hi = steps[i].lo * 2;
        if (f >= steps[i].lo && f < hi) {
            *freq = f << steps[i].code;
            return steps[i].code;
        }
    }
    return SI5351_OUTPUT_CLK_DIV_1;
}

u8 Si5351::select_r_div_ms67(u64 *freq) { return select_r_div(freq); }

// Returns 0 when the output was programmed, 1 for an unknown output or a PLL conflict.
// Out-of-range frequencies are limited, not refused. An output is enabled only on its first call,
// so one switched off later with output_enable stays off when retuned.
u8 Si5351::set_freq(u64 freq, si5351_clock output) {
    if ((int) output < 0 || output > SI5351_CLK7) return 1;

    if (output > SI5351_CLK5) {
        if (freq > SI5351_CLKOUT67_MAX_FREQ) freq = SI5351_CLKOUT67_MAX_FREQ;
        if (freq < SI5351_CLKOUT_MIN_FREQ) freq = SI5351_CLKOUT_MIN_FREQ;
        if (!clk_first_set[output]) {
            output_enable(output, 1);
            clk_first_set[output] = true;
        }
        clk_freq[output] = freq;
        u8 r_div = select_r_div_ms67(&freq);
        si5351_reg_set_t r;
        multisynth67_calc(freq, output == SI5351_CLK6 ? plla_freq : pllb_freq, &r);
        set_ms(output, r, 0, r_div, 0);
        return 0;
    }

    if (freq > SI5351_MULTISYNTH_MAX_FREQ) freq = SI5351_MULTISYNTH_MAX_FREQ;
    if (freq < SI5351_CLKOUT_MIN_FREQ) freq = SI5351_CLKOUT_MIN_FREQ;
    si5351_pll pll = pll_assignment[output];

    // Here the PLL stays as it is and only this output's divider changes, so its neighbours are
    // not disturbed.
    if (freq <= SI5351_MULTISYNTH_SHARE_MAX) {
        // Stored before select_r_div scales freq, because a later PLL move recalculates from the
        // requested value.
        clk_freq[output] = freq;
        if (!clk_first_set[output]) {
            output_enable(output, 1);
            clk_first_set[output] = true;
        }
        u8 r_div = select_r_div(&freq);
        si5351_reg_set_t r;
        multisynth_calc(freq, pll == SI5351_PLLA ? plla_freq : pllb_freq, &r);
        bool int_mode = (r.p3 == 1);  // c = 1 exactly when b = 0
        set_ms(output, r, int_mode, r_div, 0);
        return 0;
    }

    // Above 100 MHz an output needs its PLL for itself.
    for (int i = 0; i <= SI5351_CLK5; i++) {
        if (i == output || clk_freq[i] == 0 || pll_assignment[i] != pll) continue;
        // Only another output above the sharing limit blocks the request; slower ones are adapted
        // below. Nothing has been written yet, so a refusal leaves chip and object unchanged.
        if (clk_freq[i] > SI5351_MULTISYNTH_SHARE_MAX) return 1;
    }

    if (!clk_first_set[output]) {
        output_enable(output, 1);
        clk_first_set[output] = true;
    }
    clk_freq[output] = freq;

    si5351_reg_set_t r;
    u64 pll_freq = multisynth_calc(freq, 0, &r);
    set_pll(pll_freq, pll);
    bool divby4 = freq >= SI5351_MULTISYNTH_DIVBY4_FREQ;
    set_ms(output, r, 1, SI5351_OUTPUT_CLK_DIV_1, divby4);

    // Read after set_pll, which may have limited it. The slower outputs on this PLL are refitted
    // to it: when the PLL moves to 720 MHz, a 10 MHz output gets divider 72.
    u64 pf = pll == SI5351_PLLA ? plla_freq : pllb_freq;
    for (int i = 0; i <= SI5351_CLK5; i++) {
        if (i == output || clk_freq[i] == 0 || pll_assignment[i] != pll) continue;
        u64 f = clk_freq[i];
        u8 r_div = select_r_div(&f);
        si5351_reg_set_t ri;
        multisynth_calc(f, pf, &ri);
        set_ms((si5351_clock) i, ri, ri.p3 == 1, r_div, 0);
    }

    // Comes last, when the PLL and the dividers refitted above are all in place.
    pll_reset(pll);
    return 0;
}

// Outputs 0 to 5 have eight parameter registers each, with the R divider in bits 4 to 6 of the
// third and the divide-by-4 bits below it. Outputs 6 and 7 have a one-byte divider and share one R
// divider register, so the other output's bits are read and kept; int_mode and div_by_4 have no
// effect on them.
void Si5351::set_ms(si5351_clock output, si5351_reg_set_t reg, u8 int_mode, u8 r_div, u8 div_by_4) {
    if (output <= SI5351_CLK5) {
        u8 third = (u8) (((r_div & 0x07) << 4) | (div_by_4 ? 0x0c : 0));
        write_param_block((u8) (SI5351_CLK0_PARAMETERS + 8 * output), reg, third);
        set_int(output, int_mode);
        return;
    }
    u8 reg_div = output == SI5351_CLK6 ? SI5351_CLK6_PARAMETERS : SI5351_CLK7_PARAMETERS;
    write(reg_div, (u8) reg.p1);
    u8 v = read(SI5351_CLK67_R_DIV);
    if (output == SI5351_CLK6) v = (u8) ((v & 0xf8) | (r_div & 0x07));
    else v = (u8) ((v & 0x8f) | ((r_div & 0x07) << 4));
    write(SI5351_CLK67_R_DIV, v);
}

void Si5351::set_int(si5351_clock output, u8 enable) {
    u8 v = read((u8) (SI5351_CLK0_CTRL + output));
    v = enable ? (u8) (v | SI5351_CLK_INTEGER_MODE) : (u8) (v & ~SI5351_CLK_INTEGER_MODE);
    write((u8) (SI5351_CLK0_CTRL + output), v);
}

// Also updates pll_assignment, from which set_freq takes the PLL for outputs 0 to 5. The divider
// is not recalculated, so an output already running needs set_freq again.
void Si5351::set_ms_source(si5351_clock output, si5351_pll pll) {
    u8 v = read((u8) (SI5351_CLK0_CTRL + output));
    v = pll == SI5351_PLLB ? (u8) (v | SI5351_CLK_PLL_SELECT) : (u8) (v & ~SI5351_CLK_PLL_SELECT);
    write((u8) (SI5351_CLK0_CTRL + output), v);
    pll_assignment[output] = pll;
}

void Si5351::drive_strength(si5351_clock output, si5351_drive strength) {
    u8 v = read((u8) (SI5351_CLK0_CTRL + output));
    v = (u8) ((v & ~SI5351_CLK_DRIVE_MASK) | (strength & SI5351_CLK_DRIVE_MASK));
    write((u8) (SI5351_CLK0_CTRL + output), v);
}

void Si5351::output_enable(si5351_clock output, u8 on) {
    u8 v = read(SI5351_OUTPUT_ENABLE_CTRL);
    // The register bits disable, so switching on clears the bit.
    v = on ? (u8) (v & ~(1 << output)) : (u8) (v | (1 << output));
    write(SI5351_OUTPUT_ENABLE_CTRL, v);
}

void Si5351::pll_reset(si5351_pll pll) {
    write(SI5351_PLL_RESET, pll == SI5351_PLLA ? SI5351_PLL_RESET_A : SI5351_PLL_RESET_B);
}

// Both PLLs are rewritten for their remembered frequencies, each with the correction of its own
// input. The output dividers stay valid because those target frequencies do not change.
void Si5351::set_correction(s32 ppb, si5351_pll_input input) {
    ref_correction[input] = ppb;
    set_pll(plla_freq, SI5351_PLLA);
    set_pll(pllb_freq, SI5351_PLLB);
}

s32 Si5351::get_correction(si5351_pll_input input) const { return ref_correction[input]; }

void Si5351::update_status() {
    u8 s = read(SI5351_DEVICE_STATUS);
    dev_status.SYS_INIT = (s >> 7) & 1;
    dev_status.LOL_B = (s >> 6) & 1;
    dev_status.LOL_A = (s >> 5) & 1;
    dev_status.LOS = (s >> 4) & 1;
    dev_status.REVID = s & SI5351_STATUS_REVID;
}

void Si5351::update_int_status() {
    u8 s = read(SI5351_INTERRUPT_STATUS);
    dev_int_status.SYS_INIT_STKY = (s >> 7) & 1;
    dev_int_status.LOL_B_STKY = (s >> 6) & 1;
    dev_int_status.LOL_A_STKY = (s >> 5) & 1;
    dev_int_status.LOS_STKY = (s >> 4) & 1;
}

void Si5351::set_clock_pwr(si5351_clock output, u8 on) {
    u8 v = read((u8) (SI5351_CLK0_CTRL + output));
    v = on ? (u8) (v & ~SI5351_CLK_POWERDOWN) : (u8) (v | SI5351_CLK_POWERDOWN);
    write((u8) (SI5351_CLK0_CTRL + output), v);
}

void Si5351::set_clock_invert(si5351_clock output, u8 inv) {
    u8 v = read((u8) (SI5351_CLK0_CTRL + output));
    v = inv ? (u8) (v | SI5351_CLK_INVERT) : (u8) (v & ~SI5351_CLK_INVERT);
    write((u8) (SI5351_CLK0_CTRL + output), v);
}

void Si5351::set_clock_source(si5351_clock output, si5351_clock_source src) {
    u8 v = read((u8) (SI5351_CLK0_CTRL + output));
    v = (u8) ((v & ~SI5351_CLK_INPUT_MASK) | ((src & 3) << 2));
    write((u8) (SI5351_CLK0_CTRL + output), v);
}

void Si5351::set_clock_disable(si5351_clock output, si5351_clock_disable dis_state) {
    u8 reg = output < 4 ? SI5351_CLK_DIS_STATE_1 : SI5351_CLK_DIS_STATE_2;
    // Each register holds two bits for each of four outputs: output 5 uses the second register
    // with shift 2.
    int shift = (output % 4) * 2;
    u8 v = read(reg);
    v = (u8) ((v & ~(3 << shift)) | ((dis_state & 3) << shift));
    write(reg, v);
}

void Si5351::set_clock_fanout(u8 fanout, u8 enable) {
    u8 v = read(SI5351_FANOUT_ENABLE);
    v = enable ? (u8) (v | fanout) : (u8) (v & ~fanout);
    write(SI5351_FANOUT_ENABLE, v);
}

void Si5351::set_phase(si5351_clock output, u8 phase) {
    // Only seven bits are kept, so 130 becomes 2.
    write((u8) (SI5351_CLK0_PHASE_OFFSET + output), (u8) (phase & 0x7f));
}

// Affects PLLB only, and a ppm outside 30 to 240 changes nothing. Outputs on PLLB keep their
// dividers until set_freq runs again.
void Si5351::set_vcxo(u64 pll_freq, u8 ppm) {
    if (ppm < 30 || ppm > 240) return;
    si5351_reg_set_t r;
    u64 f = pll_calc(SI5351_PLLB, pll_freq, &r, ref_correction[pllb_ref_osc], 1);
    write_param_block(SI5351_PLLB_PARAMETERS, r, 0);
    pllb_freq = f;
    // Pull range parameter: 1.03 x 128 x (a + b/c) x ppm, with 128 (a + b/c) = P1 + 512 + P2/P3.
    double ratio128 = (double) r.p1 + 512.0 + (double) r.p2 / (double) r.p3;
    // With a = 35 and b = 0, ratio128 is 4480; 31 ppm gives 143046, or 0x22ec6, sent as 0xc6,
    // 0x2e, 0x02.
    u32 param = (u32) (1.03 * ratio128 * ppm);
    write(SI5351_VXCO_PARAMETERS_LOW, (u8) param);
    write(SI5351_VXCO_PARAMETERS_LOW + 1, (u8) (param >> 8));
    write(SI5351_VXCO_PARAMETERS_LOW + 2, (u8) ((param >> 16) & 0x3f));
}

// Changes memory only. The CLKIN divider reaches the chip through set_pll_input, so this call goes
// first; 40 MHz on CLKIN is stored as 20 MHz with divider 2.
void Si5351::set_ref_freq(u32 ref_freq, si5351_pll_input input) {
    if (ref_freq <= 30000000) {
        xtal_freq[input] = ref_freq;
        if (input == SI5351_PLL_INPUT_CLKIN) clkin_div = SI5351_CLKIN_DIV_1;
    } else if (ref_freq <= 60000000) {
        xtal_freq[input] = ref_freq / 2;
        if (input == SI5351_PLL_INPUT_CLKIN) clkin_div = SI5351_CLKIN_DIV_2;
    } else if (ref_freq <= 100000000) {
        xtal_freq[input] = ref_freq / 4;
        if (input == SI5351_PLL_INPUT_CLKIN) clkin_div = SI5351_CLKIN_DIV_4;
    }
}

void Si5351::set_pll_input(si5351_pll pll, si5351_pll_input input) {
    u8 v = read(SI5351_PLL_INPUT_SOURCE);
    u8 bit = pll == SI5351_PLLA ? 0x04 : 0x08;
    v = input == SI5351_PLL_INPUT_CLKIN ? (u8) (v | bit) : (u8) (v & ~bit);
    v = (u8) ((v & ~0xc0) | clkin_div);
    write(SI5351_PLL_INPUT_SOURCE, v);
    // The PLL parameters still fit the old reference until the next set_pll or set_correction.
    if (pll == SI5351_PLLA) plla_ref_osc = input;
    else pllb_ref_osc = input;
}
