#pragma once

#include <cstdint>

namespace kivara
{

/** One step of the engine's noise generator: a 32-bit xorshift whose new state is the draw. */
inline std::uint32_t xorshift32 (std::uint32_t& state) noexcept
{
    std::uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

/** A per-sample linear ramp: the render adds step to current before using current. */
struct Ramp
{
    double current = 0.0;
    double step = 0.0;
};

/** Integrator states of one trapezoidal state-variable filter. */
struct SvfState
{
    double ic1 = 0.0;
    double ic2 = 0.0;
};

/** Coefficients of one trapezoidal state-variable filter; k is the damping, 1/Q. */
struct SvfCoefs
{
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
    double k = 1.0;
};

/** One tick of the trapezoidal state-variable filter on input x; gives the band-pass
    integrator value bp (before the damping k) and the low-pass output lp. */
inline void svfTick (const SvfCoefs& c, SvfState& s, double x, double& bp, double& lp) noexcept
{
    const double d = x - s.ic2;
    bp = c.a1 * s.ic1 + c.a2 * d;
    lp = s.ic2 + c.a2 * s.ic1 + c.a3 * d;
    s.ic1 = 2.0 * bp - s.ic1;
    s.ic2 = 2.0 * lp - s.ic2;
}

/** Band-pass output of one SVF tick: k times the band integrator. */
inline double svfBand (const SvfCoefs& c, SvfState& s, double x) noexcept
{
    double bp, lp;
    svfTick (c, s, x, bp, lp);
    return c.k * bp;
}

/** Low-pass output of one SVF tick. */
inline double svfLow (const SvfCoefs& c, SvfState& s, double x) noexcept
{
    double bp, lp;
    svfTick (c, s, x, bp, lp);
    return lp;
}

} // namespace kivara
