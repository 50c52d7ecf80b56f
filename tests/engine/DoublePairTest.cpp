// The packed pair and the wind's draw mapping must give exactly the scalar results: the engine's
// speed work relies on them changing no bit.

#include "DoublePair.h"
#include "WindModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kivara
{
namespace
{

std::uint64_t bitsOf (double x)
{
    std::uint64_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return bits;
}

/** Values that exercise rounding, signed zeros, denormals, infinities and NaN. */
std::vector<double> awkwardValues()
{
    std::vector<double> values { 0.0, -0.0, 1.0, -1.0, 0.1, -0.7071, 3.0, 1e-310, -4.9e-324, 1e300, -1e300,
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN() };
    std::uint32_t state = 4242;

    for (int i = 0; i < 200; ++i)
        values.push_back (std::ldexp ((double) xorshift32 (state) * 2.3283064365386963e-10 - 0.5, (int) (xorshift32 (state) % 80) - 40));

    return values;
}

TEST (DoublePair, EveryOperationMatchesTheScalarOneBitForBit)
{
    const auto values = awkwardValues();

    for (size_t i = 0; i < values.size(); ++i)
    {
        const double a = values[i];
        const double b = values[(i * 7 + 3) % values.size()];
        const double c = values[(i * 13 + 5) % values.size()];
        const DoublePair pa = makePair (a, c), pb = makePair (b, a);

        const struct { DoublePair packed; double lo, hi; } cases[] {
            { pa + pb, a + b, c + a }, { pa - pb, a - b, c - a }, { pa * pb, a * b, c * a },
            { pa / pb, a / b, c / a }, { squareRoot (pa), std::sqrt (a), std::sqrt (c) },
            { splat (b), b, b },
        };

        for (const auto& k : cases)
        {
            EXPECT_EQ (bitsOf (first (k.packed)), bitsOf (k.lo)) << a << " " << b;
            EXPECT_EQ (bitsOf (second (k.packed)), bitsOf (k.hi)) << a << " " << c;
        }

        double lo = 0.0, hi = 0.0;
        store (pa, lo, hi);
        EXPECT_EQ (bitsOf (lo), bitsOf (a));
        EXPECT_EQ (bitsOf (hi), bitsOf (c));

        // The masked choice takes the comparison as the ternary does, NaN included.
        EXPECT_EQ (bitsOf (selectIfGreater (a, b, c, -0.0)), bitsOf (a > b ? c : -0.0)) << a << " " << b;
        EXPECT_EQ (bitsOf (selectIfGreater (b, a, -c, 0.79)), bitsOf (b > a ? -c : 0.79)) << a << " " << b;
    }
}

TEST (WindNoise, EqualsTheDrawTimesTwoToTheMinus31MinusOne)
{
    // The edges of the mapping, then a long run of the generator itself.
    for (const std::uint32_t x : { 0u, 1u, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu })
    {
        std::uint32_t before = x, reference = x;
        const double expected = (double) xorshift32 (reference) * 4.656612873077393e-10 - 1.0;
        EXPECT_EQ (bitsOf (windNoise (before)), bitsOf (expected)) << x;
        EXPECT_EQ (before, reference);
    }

    std::uint32_t state = 22222, reference = 22222;

    for (int i = 0; i < 2000000; ++i)
    {
        const double expected = (double) xorshift32 (reference) * 4.656612873077393e-10 - 1.0;
        ASSERT_EQ (bitsOf (windNoise (state)), bitsOf (expected)) << "draw " << i;
    }
}

} // namespace
} // namespace kivara
