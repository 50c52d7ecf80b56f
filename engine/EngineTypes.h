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

} // namespace kivara
