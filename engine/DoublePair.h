#pragma once

// Two doubles computed side by side, for independent filters and for a left and a right
// channel. Each lane does plain IEEE double arithmetic (add, subtract, multiply, divide, square
// root, all correctly rounded), the very operation a scalar would do, so pairing two
// computations changes no bit; it only halves the instructions and the divider's work.
// SSE2 on x86-64, two plain doubles elsewhere.

#if defined (__SSE2__) || defined (_M_X64)
 #include <emmintrin.h>
 #define KIVARA_SSE2_PAIR 1
#endif

namespace kivara
{

#if KIVARA_SSE2_PAIR

struct DoublePair
{
    __m128d v;
};

/** The pair (first, second). */
inline DoublePair makePair (double first, double second) noexcept { return { _mm_set_pd (second, first) }; }
/** The pair (x, x). */
inline DoublePair splat (double x) noexcept { return { _mm_set1_pd (x) }; }
/** The pair (p[0], p[1]). */
inline DoublePair loadPair (const double* p) noexcept { return { _mm_loadu_pd (p) }; }
inline double first (DoublePair a) noexcept { return _mm_cvtsd_f64 (a.v); }
inline double second (DoublePair a) noexcept { return _mm_cvtsd_f64 (_mm_unpackhi_pd (a.v, a.v)); }

inline DoublePair operator+ (DoublePair a, DoublePair b) noexcept { return { _mm_add_pd (a.v, b.v) }; }
inline DoublePair operator- (DoublePair a, DoublePair b) noexcept { return { _mm_sub_pd (a.v, b.v) }; }
inline DoublePair operator* (DoublePair a, DoublePair b) noexcept { return { _mm_mul_pd (a.v, b.v) }; }
inline DoublePair operator/ (DoublePair a, DoublePair b) noexcept { return { _mm_div_pd (a.v, b.v) }; }
inline DoublePair squareRoot (DoublePair a) noexcept { return { _mm_sqrt_pd (a.v) }; }

/** Stores the two lanes to two places. */
inline void store (DoublePair a, double& toFirst, double& toSecond) noexcept
{
    _mm_storel_pd (&toFirst, a.v);
    _mm_storeh_pd (&toSecond, a.v);
}

/** x > y ? ifGreater : otherwise, taken by a mask rather than a branch, so that a signal
    steering the choice costs no mispredicted jumps. Gives one of the two values unchanged. */
inline double selectIfGreater (double x, double y, double ifGreater, double otherwise) noexcept
{
    const __m128d mask = _mm_cmpgt_sd (_mm_set_sd (x), _mm_set_sd (y));
    return _mm_cvtsd_f64 (_mm_or_pd (_mm_and_pd (mask, _mm_set_sd (ifGreater)), _mm_andnot_pd (mask, _mm_set_sd (otherwise))));
}

#else

} // namespace kivara

#include <cmath>

namespace kivara
{

struct DoublePair
{
    double lo, hi;
};

inline DoublePair makePair (double first, double second) noexcept { return { first, second }; }
inline DoublePair splat (double x) noexcept { return { x, x }; }
inline DoublePair loadPair (const double* p) noexcept { return { p[0], p[1] }; }
inline double first (DoublePair a) noexcept { return a.lo; }
inline double second (DoublePair a) noexcept { return a.hi; }

inline DoublePair operator+ (DoublePair a, DoublePair b) noexcept { return { a.lo + b.lo, a.hi + b.hi }; }
inline DoublePair operator- (DoublePair a, DoublePair b) noexcept { return { a.lo - b.lo, a.hi - b.hi }; }
inline DoublePair operator* (DoublePair a, DoublePair b) noexcept { return { a.lo * b.lo, a.hi * b.hi }; }
inline DoublePair operator/ (DoublePair a, DoublePair b) noexcept { return { a.lo / b.lo, a.hi / b.hi }; }
inline DoublePair squareRoot (DoublePair a) noexcept { return { std::sqrt (a.lo), std::sqrt (a.hi) }; }

/** Stores the two lanes to two places. */
inline void store (DoublePair a, double& toFirst, double& toSecond) noexcept
{
    toFirst = a.lo;
    toSecond = a.hi;
}

/** x > y ? ifGreater : otherwise. */
inline double selectIfGreater (double x, double y, double ifGreater, double otherwise) noexcept
{
    return x > y ? ifGreater : otherwise;
}

#endif

} // namespace kivara
