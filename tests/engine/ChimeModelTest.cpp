// Preparing the chime for a sample rate, the clapper strike on the glass modes and the card's twist.

#include "ChimeModel.h"
#include "ChimeTestSupport.h"
#include "EngineTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kivara
{
namespace
{

constexpr double twoPi = 6.283185307179586;

std::uint32_t advanceDraws (std::uint32_t state, int draws)
{
    for (int i = 0; i < draws; ++i)
        xorshift32 (state);

    return state;
}

// ---- physics period and step by rate ----

struct PeriodCase
{
    double sampleRate;
    std::int32_t period;
};

class ChimePeriodTest : public testing::TestWithParam<PeriodCase> {};

TEST_P (ChimePeriodTest, PeriodAndStepFollowTheRate)
{
    const auto& c = GetParam();
    ChimeModel chime;
    chime.flushCountdown = 1234;
    chime.bellGain = 0.25;
    chime.physicsCountdown = 3;

    chime.prepare (c.sampleRate);

    EXPECT_EQ (chime.physicsPeriod, c.period);
    EXPECT_EQ (chime.dt, (double) c.period / c.sampleRate);  // bit for bit
    EXPECT_EQ (chime.physicsCountdown, 0);                    // first step on the first sample
    EXPECT_EQ (chime.flushCountdown, 1234);                   // not the chime's to reset
    EXPECT_EQ (chime.bellGain, 0.25);
}

INSTANTIATE_TEST_SUITE_P (Rates, ChimePeriodTest, testing::Values (
    PeriodCase { 8000.0, 1 }, PeriodCase { 9000.0, 2 },   // 1.5 rounds away from zero
    PeriodCase { 22050.0, 4 }, PeriodCase { 32000.0, 5 }, PeriodCase { 44100.0, 7 },
    PeriodCase { 48000.0, 8 }, PeriodCase { 96000.0, 16 },
    PeriodCase { 2999.0, 1 }, PeriodCase { 1000.0, 1 }));  // nearest integer 0 still steps every sample

TEST (ChimePrepare, StartingValuesDescribeA48kHzStep)
{
    ChimeModel fresh;
    ChimeModel prepared;
    prepared.prepare (48000.0);

    EXPECT_EQ (fresh.dt, prepared.dt);
    EXPECT_EQ (fresh.physicsPeriod, prepared.physicsPeriod);
    EXPECT_EQ (fresh.bellGain, 0.7071);
    EXPECT_EQ (fresh.rng, 77777u);
}

// ---- which modes ring at which rate ----

struct RingingCase
{
    double sampleRate;
    unsigned ringingMask;  // bit k set: mode k rings
};

class ChimeRingingModesTest : public testing::TestWithParam<RingingCase> {};

TEST_P (ChimeRingingModesTest, ModesAtOrAboveTheLimitAreSilent)
{
    const auto& c = GetParam();
    ChimeModel chime;
    chime.prepare (c.sampleRate);

    for (int k = 0; k < 7; ++k)
    {
        SCOPED_TRACE (k);
        const BellMode& mode = chime.modes[k];

        if ((c.ringingMask >> k) & 1u)
        {
            const double radius = std::hypot (mode.c, mode.s);
            const double frequency = std::atan2 (mode.s, mode.c) * c.sampleRate / twoPi;
            EXPECT_NEAR (frequency, bellModeTable[k].frequency, 1e-6 * bellModeTable[k].frequency);
            // After t60 seconds the mode is 60 dB down.
            EXPECT_NEAR (std::pow (radius, c.sampleRate * bellModeTable[k].t60), 1e-3, 1e-9);
        }
        else
        {
            EXPECT_EQ (mode.c, 0.0);
            EXPECT_EQ (mode.s, 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, ChimeRingingModesTest, testing::Values (
    RingingCase { 48000.0, 0x7f }, RingingCase { 44100.0, 0x7f },
    RingingCase { 32000.0, 0x0f }, RingingCase { 22050.0, 0x0f }, RingingCase { 8000.0, 0x03 },
    RingingCase { 37600.0, 0x1f },              // 0.45 * 37600 is exactly mode 5's 16920 Hz
    RingingCase { 4348.888888888889, 0x02 }));  // 0.45 * sr is exactly mode 0's 1957 Hz

TEST (ChimePrepare, Mode0PoleRadiusAt48kHz)
{
    ChimeModel chime;
    chime.prepare (48000.0);
    EXPECT_NEAR (std::hypot (chime.modes[0].c, chime.modes[0].s), 0.9999611057379387, 2e-16);
}

TEST (ChimePrepare, PutsAPlayedChimeBackAtRest)
{
    ChimeModel chime;
    chime.prepare (48000.0);
    std::uint32_t windState = 99;

    for (long n = 0; n < 48000; ++n)
        test::renderChimeSample (chime, test::gustyWind (windState, n, 48000.0));

    ASSERT_GT (chime.knockCount, 0);
    chime.prepare (44100.0);

    for (int k = 0; k < 5; ++k)
    {
        EXPECT_EQ (chime.linkAngle[k], 0.0);
        EXPECT_EQ (chime.linkRate[k], 0.0);
    }

    for (const auto& mode : chime.modes)
    {
        EXPECT_EQ (mode.x, 0.0);
        EXPECT_EQ (mode.y, 0.0);
    }

    EXPECT_EQ (chime.twistAngle, 0.0);
    EXPECT_EQ (chime.twistRate, 0.0);
    EXPECT_EQ (chime.twistNoise1, 0.0);
    EXPECT_EQ (chime.twistNoise2, 0.0);
    EXPECT_EQ (chime.flutterPhase, 0.0);
    EXPECT_EQ (chime.knockCount, 0);
    EXPECT_EQ (chime.rng, 77777u);
    EXPECT_EQ (chime.physicsCountdown, 0);
}

class ChimeBadRateTest : public testing::TestWithParam<double> {};

TEST_P (ChimeBadRateTest, KeepsTheLastRateAndStillResets)
{
    ChimeModel chime;
    chime.prepare (44100.0);
    const ChimeModel before = chime;
    chime.linkAngle[2] = 0.4;
    chime.knockCount = 9;

    chime.prepare (GetParam());

    EXPECT_EQ (chime.physicsPeriod, before.physicsPeriod);
    EXPECT_EQ (chime.dt, before.dt);

    for (int k = 0; k < 7; ++k)
    {
        EXPECT_EQ (chime.modes[k].c, before.modes[k].c);
        EXPECT_EQ (chime.modes[k].s, before.modes[k].s);
    }

    EXPECT_EQ (chime.linkAngle[2], 0.0);
    EXPECT_EQ (chime.knockCount, 0);
}

INSTANTIATE_TEST_SUITE_P (Rates, ChimeBadRateTest, testing::Values (
    0.0, -48000.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()));

// ---- the strike ----

/** The orientation factor o of each mode for one strike at 0.3 m/s, read from its kick. */
void strikeAtReferenceSpeed (ChimeModel& chime, double (&o)[7])
{
    for (auto& mode : chime.modes)
        mode.x = mode.y = 0.0;

    chime.strike (0.3);

    for (int k = 0; k < 7; ++k)
        o[k] = -chime.modes[k].y / (std::pow (10.0, bellModeTable[k].levelDb / 20.0) * 0.05);
}

TEST (ChimeStrike, AtReferenceSpeedTheKickIsLevelTimesOrientation)
{
    ChimeModel chime;
    chime.prepare (48000.0);

    for (int n = 0; n < 500; ++n)
    {
        SCOPED_TRACE (n);
        const std::uint32_t rngBefore = chime.rng;
        double o[7];
        strikeAtReferenceSpeed (chime, o);

        EXPECT_EQ (chime.knockCount, n + 1);
        EXPECT_EQ (chime.rng, advanceDraws (rngBefore, 1));  // one draw per strike

        // The spectral ratio is 1 at 0.3 m/s, so o is all that is left.
        EXPECT_DOUBLE_EQ (o[2], 1.0);
        EXPECT_DOUBLE_EQ (o[3], 1.0);
        EXPECT_DOUBLE_EQ (o[4], 1.0);
        EXPECT_NEAR (o[0] * o[0] + o[1] * o[1], 2.0, 1e-12);
        EXPECT_NEAR (o[5] * o[5] + o[6] * o[6], 2.0, 1e-12);

        for (double value : o)
        {
            EXPECT_GE (value, 0.0);
            EXPECT_LE (value, std::sqrt (2.0) + 1e-15);
        }
    }
}

TEST (ChimeStrike, KicksAddToWhatIsStillRinging)
{
    ChimeModel chime;
    chime.prepare (48000.0);
    chime.modes[2].y = 0.125;
    chime.modes[2].x = 0.5;
    chime.strike (0.3);

    // Mode 2 ignores the strike angle: its kick at 0.3 m/s is 0.05.
    EXPECT_DOUBLE_EQ (chime.modes[2].y, 0.125 - 0.05);
    EXPECT_EQ (chime.modes[2].x, 0.5);
}

TEST (ChimeStrike, FasterImpactsExciteHighModesMore)
{
    ChimeModel slow, fast;
    slow.prepare (48000.0);
    fast.prepare (48000.0);
    slow.strike (0.05);
    fast.strike (1.0);  // same draw, so the same strike angle

    const double slowRatio = slow.modes[4].y / slow.modes[2].y;
    const double fastRatio = fast.modes[4].y / fast.modes[2].y;
    EXPECT_GT (fastRatio, 1.5 * slowRatio);
}

TEST (ChimeStrike, KnockCountsWhereEveryModeIsSilent)
{
    ChimeModel chime;
    chime.prepare (4000.0);  // 0.45 * 4000 lies below the lowest mode

    for (const auto& mode : chime.modes)
        ASSERT_EQ (std::hypot (mode.c, mode.s), 0.0);

    chime.strike (0.5);
    chime.strike (0.5);
    EXPECT_EQ (chime.knockCount, 2);
    EXPECT_EQ (test::renderChimeSample (chime, 0.0), 0.0);  // the rotation leaves nothing ringing
}

struct ShapeCase
{
    double x;
    double expected;
    double tolerance;
};

class BellSpectralShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P (BellSpectralShapeTest, MatchesTheHalfSinePulseAndItsLimit)
{
    const auto& c = GetParam();
    const double value = bellSpectralShape (c.x);
    ASSERT_TRUE (std::isfinite (value));
    EXPECT_NEAR (value, c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P (Points, BellSpectralShapeTest, testing::Values (
    ShapeCase { 1.0, 0.5, 0.0 },                  // 0 / 0 without the guard
    ShapeCase { 1.0004, 0.5, 0.0 },               // |1 - x^2| = 0.0008: guarded
    ShapeCase { 0.9996, 0.5, 0.0 },
    ShapeCase { 1.0006, 0.5, 1e-3 },              // just outside: the formula, close to its limit
    ShapeCase { 0.5, 1.0 / (1.5707963267948966 * 0.75), 1e-15 },
    ShapeCase { 2.0, 0.0, 1e-15 },                // a zero of the spectrum
    ShapeCase { 1.5, 1.0 / (4.71238898038469 * 1.25), 1e-15 }));

TEST (ChimeStrike, Mode6UsesTheGuardNearTwoTenthsMetresPerSecond)
{
    const double v = 0.2002;
    const double x = 17260.0 * (4.2e-5 * std::pow (v, -0.2));
    ASSERT_LT (std::abs (1.0 - x * x), 0.001);

    ChimeModel chime, reference;
    chime.prepare (48000.0);
    reference.prepare (48000.0);
    chime.strike (v);
    reference.strike (0.3);  // the same draw, so the same orientation

    const double xRef = 17260.0 * (4.2e-5 * std::pow (0.3, -0.2));
    const double expected = reference.modes[6].y * (v / 0.3) * 0.5 / bellSpectralShape (xRef);
    ASSERT_TRUE (std::isfinite (chime.modes[6].y));
    EXPECT_NEAR (chime.modes[6].y, expected, 1e-12 * std::abs (expected));

    // Either side of the guard band the formula gives nearly the same kick.
    for (double nearby : { 0.1995, 0.2010 })
    {
        ChimeModel other;
        other.prepare (48000.0);
        other.strike (nearby);
        EXPECT_NEAR (other.modes[6].y / nearby, chime.modes[6].y / v, 2e-3 * std::abs (chime.modes[6].y / v));
    }
}

// ---- the card's twist ----

TEST (ChimeTwist, StillCardStaysStillWhileTheNoiseAdvances)
{
    ChimeModel chime;
    chime.prepare (48000.0);

    for (int n = 0; n < 1000; ++n)
        chime.stepTwist (0.0, 0.0);

    EXPECT_EQ (chime.twistAngle, 0.0);
    EXPECT_EQ (chime.twistRate, 0.0);
    EXPECT_NE (chime.twistNoise1, 0.0);
    EXPECT_NE (chime.twistNoise2, 0.0);
    EXPECT_EQ (chime.rng, advanceDraws (77777u, 1000));
}

TEST (ChimeTwist, StringSpringWindsTheCardBackOverWholeTurns)
{
    // Two and a half turns out in still air: the spring acts on the unwrapped angle.
    ChimeModel chime;
    chime.prepare (48000.0);
    chime.twistAngle = 5.0 * 3.141592653589793;
    chime.stepTwist (0.0, 0.0);
    EXPECT_LT (chime.twistRate, 0.0);
    EXPECT_LT (chime.twistAngle, 5.0 * 3.141592653589793);
}

TEST (ChimeTwist, AlignmentTurnsTheCardBackToFaceTheWind)
{
    // A large load makes the alignment torque outweigh the noise and the string spring.
    for (double start : { 0.7, -0.7, 3.141592653589793 + 0.7 })
    {
        SCOPED_TRACE (start);
        ChimeModel chime;
        chime.prepare (48000.0);
        chime.twistAngle = start;
        chime.stepTwist (0.0, 1.0);
        const double remainderBefore = std::remainder (start, 3.141592653589793);
        EXPECT_LT (chime.twistRate * remainderBefore, 0.0);
    }
}

struct TwistGuardCase
{
    double rate;
    double load;
};

class ChimeTwistGuardTest : public testing::TestWithParam<TwistGuardCase> {};

TEST_P (ChimeTwistGuardTest, NonFiniteRateStopsTheTwistForTheStep)
{
    ChimeModel chime;
    chime.prepare (48000.0);
    chime.twistAngle = 0.3;
    chime.twistNoise2 = 0.5;
    chime.twistRate = GetParam().rate;

    chime.stepTwist (3.0, GetParam().load);

    EXPECT_EQ (chime.twistRate, 0.0);
    EXPECT_EQ (chime.twistAngle, 0.3);
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P (Cases, ChimeTwistGuardTest, testing::Values (
    TwistGuardCase { inf, 0.01 }, TwistGuardCase { -inf, 0.01 }, TwistGuardCase { nan, 0.01 },
    TwistGuardCase { 1.0, inf }, TwistGuardCase { 1.0, nan }));

} // namespace
} // namespace kivara
