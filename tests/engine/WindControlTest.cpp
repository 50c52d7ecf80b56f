// The wind's control update: gust history reads, the first update after a reset, the update's
// timing at each sample rate, the listener row's glide and the gust speed's floor.

#include "WindTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kivara::windtest
{
namespace
{

// c(f) of the fixed 200 Hz control rate.
double controlCoef (double frequency)
{
    return 1.0 - std::exp (-6.283185307179586 * frequency / 200.0);
}

//==============================================================================
// History reads on a ring whose slot k holds k + 1, so every value names its slot.

struct HistoryCase
{
    const char* name;
    std::uint64_t write;
    std::uint64_t count;
    double secondsAgo;
    double expected;
};

class WindHistoryRead : public testing::TestWithParam<HistoryCase> {};

TEST_P (WindHistoryRead, ReturnsTheEntryOrInterpolatesWithinTheFilledPart)
{
    const HistoryCase& c = GetParam();
    auto wind = std::make_unique<WindModel>();

    for (int k = 0; k < 8192; ++k)
        wind->gustHistory[k] = (double) (k + 1);

    wind->historyWrite = c.write;
    wind->historyCount = c.count;

    EXPECT_NEAR (wind->readGustHistory (c.secondsAgo), c.expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P (Edges, WindHistoryRead, testing::Values (
    // One entry: the newest for any age.
    HistoryCase { "OneEntryNow", 1, 1, 0.0, 1.0 },
    HistoryCase { "OneEntryHalfStep", 1, 1, 0.0025, 1.0 },
    HistoryCase { "OneEntryLongAgo", 1, 1, 30.0, 1.0 },
    // Two entries: interpolated between them, never beyond the older.
    HistoryCase { "TwoEntriesNow", 2, 2, 0.0, 2.0 },
    HistoryCase { "TwoEntriesHalfStep", 2, 2, 0.0025, 1.5 },
    HistoryCase { "TwoEntriesOneStep", 2, 2, 0.005, 1.0 },
    HistoryCase { "TwoEntriesPastFilled", 2, 2, 0.02, 1.0 },
    // Five entries: a read past the filled part returns the oldest, without extrapolating.
    HistoryCase { "FiveEntriesOneAndAHalfSteps", 5, 5, 0.0075, 3.5 },
    HistoryCase { "FiveEntriesOldest", 5, 5, 0.02, 1.0 },
    HistoryCase { "FiveEntriesPastFilled", 5, 5, 1.0, 1.0 },
    // A full ring read across the wrap from slot 0 back to slot 8191.
    HistoryCase { "FullRingNewest", 2, 8192, 0.0, 2.0 },
    HistoryCase { "FullRingAcrossWrap", 2, 8192, 0.01, 8192.0 },
    HistoryCase { "FullRingInterpolatedAcrossWrap", 2, 8192, 0.0075, 4096.5 },
    HistoryCase { "FullRingOldestIsTheNextWriteSlot", 2, 8192, 100.0, 3.0 },
    HistoryCase { "FullRingWriteAtZero", 0, 8192, 0.0, 8192.0 }),
    [] (const testing::TestParamInfo<HistoryCase>& info) { return std::string (info.param.name); });

//==============================================================================
// The first control update after a reset runs on the first running sample.

class WindFirstUpdate : public testing::TestWithParam<bool> {};

TEST_P (WindFirstUpdate, TakesRowGustsAndAdvectionUnsmoothedAndDrawsInOrder)
{
    const bool cardioid = GetParam();
    WindInputs in;
    in.cardioid = cardioid;
    auto wind = makeWind (48000.0, in);

    double left = 0.0, right = 0.0;
    wind->process (left, right);

    EXPECT_EQ (wind->controlCountdown, 240);
    EXPECT_FALSE (wind->firstUpdate);
    EXPECT_FALSE (wind->firstModeUpdate);
    EXPECT_EQ (wind->historyCount, 1u);
    EXPECT_EQ (wind->historyWrite, 1u);
    EXPECT_EQ (wind->gustHistory[0], wind->gustFactor);

    // Every read returns the one entry: G = U x max(0.05, 1 + gusts x g1), gusts unsmoothed.
    const double U = wind->smoothedSpeed;
    EXPECT_EQ (wind->gustsSmoothed, 0.5);
    EXPECT_EQ (wind->gustSpeed, U * std::max (0.05, 1.0 + 0.5 * wind->gustFactor));
    EXPECT_EQ (wind->advectionSpeed, 3.0);

    EXPECT_EQ (wind->modeLevel, cardioid ? 3.9810717055349722 : 1.0);
    EXPECT_EQ (wind->capsuleTau, cardioid ? 0.02 : 0.03);
    EXPECT_EQ (wind->airFactor, cardioid ? 0.7 : 1.0);

    // rngB: the five bands, then the wander; U is below 1 m/s, so the corners use 1 m/s.
    EXPECT_EQ (wind->rngB, advanceNoise (seedB, 6));

    for (int i = 0; i < 5; ++i)
    {
        const double b = controlCoef (std::min (80.0, std::pow (4.0, (double) i) * 1.0 / 125.66370614359172));
        EXPECT_EQ (wind->bands[i], noiseDraw (seedB, (std::uint64_t) i) * b) << "band " << i;
    }

    EXPECT_EQ (wind->wander, noiseDraw (seedB, 5) * controlCoef (1.0 / 50.26548245743669));

    // rngA: per cell its turbulence, then its detune, before any draw of the render.
    const double b1 = controlCoef (4.0 / 125.66370614359172);

    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (wind->cells[i].turbulence, noiseDraw (seedA, 2 * (std::uint64_t) i) * b1) << "cell " << i;
        EXPECT_EQ (wind->cells[i].detuneNoise, noiseDraw (seedA, 2 * (std::uint64_t) i + 1) * controlCoef (0.1)) << "cell " << i;
        EXPECT_GT (wind->cells[i].localSpeed, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P (Listeners, WindFirstUpdate, testing::Values (false, true),
    [] (const testing::TestParamInfo<bool>& info) { return std::string (info.param ? "Cardioid" : "Head"); });

//==============================================================================
// The update runs every controlPeriod samples, while the history stays 5 ms per entry.

struct RateCase
{
    double sampleRate;
    std::int32_t controlPeriod;
    std::uint64_t updatesInOneSecond;
};

class WindControlTiming : public testing::TestWithParam<RateCase> {};

TEST_P (WindControlTiming, FirstRunningSampleUpdatesThenEveryPeriod)
{
    const RateCase& c = GetParam();
    auto wind = makeWind (c.sampleRate, WindInputs {});
    ASSERT_EQ (wind->controlPeriod, c.controlPeriod);

    double left = 0.0, right = 0.0;
    wind->process (left, right);
    EXPECT_EQ (wind->historyCount, 1u);
    EXPECT_EQ (wind->controlCountdown, c.controlPeriod);

    for (std::int32_t n = 1; n < c.controlPeriod; ++n)
        wind->process (left, right);

    EXPECT_EQ (wind->historyCount, 1u) << "no second update within the first period";
    EXPECT_EQ (wind->controlCountdown, 1);

    wind->process (left, right);
    EXPECT_EQ (wind->historyCount, 2u) << "second update on sample period + 1";
    EXPECT_EQ (wind->controlCountdown, c.controlPeriod);

    const auto oneSecond = (std::uint64_t) c.sampleRate;

    for (std::uint64_t n = (std::uint64_t) c.controlPeriod + 1; n < oneSecond; ++n)
        wind->process (left, right);

    EXPECT_EQ (wind->historyCount, c.updatesInOneSecond);
    EXPECT_EQ (wind->historyCount, updatesAfter (oneSecond, c.controlPeriod));
}

INSTANTIATE_TEST_SUITE_P (Rates, WindControlTiming, testing::Values (
    RateCase { 22050.0, 110, 201 },
    RateCase { 44100.0, 221, 200 },
    RateCase { 48000.0, 240, 200 },
    RateCase { 96000.0, 480, 200 }),
    [] (const testing::TestParamInfo<RateCase>& info) { return std::to_string ((int) info.param.sampleRate) + "Hz"; });

//==============================================================================

TEST (WindControl, HistoryRingWrapsAfter8192Updates)
{
    // At a 200 Hz rate every sample is a control update.
    auto wind = makeWind (200.0, WindInputs {});
    ASSERT_EQ (wind->controlPeriod, 1);

    double left = 0.0, right = 0.0;

    for (int n = 0; n < 8200; ++n)
        wind->process (left, right);

    EXPECT_EQ (wind->historyCount, 8192u);
    EXPECT_EQ (wind->historyWrite, 8u);
    EXPECT_EQ (wind->gustHistory[7], wind->gustFactor);
    EXPECT_EQ (wind->readGustHistory (0.0), wind->gustFactor);
}

TEST (WindControl, ListenerRowGlidesAfterTheFirstUpdate)
{
    auto wind = makeWind (48000.0, WindInputs {});
    double left = 0.0, right = 0.0;
    wind->process (left, right);
    ASSERT_EQ (wind->modeLevel, 1.0);

    WindInputs cardioid;
    cardioid.cardioid = true;
    writeBlockInputs (*wind, cardioid);

    for (int n = 0; n < 240; ++n)
        wind->process (left, right);

    ASSERT_EQ (wind->historyCount, 2u);
    const double c3 = controlCoef (3.0);
    EXPECT_EQ (wind->modeLevel, 1.0 + (3.9810717055349722 - 1.0) * c3);
    EXPECT_EQ (wind->capsuleTau, 0.03 + (0.02 - 0.03) * c3);
    EXPECT_EQ (wind->airFactor, 1.0 + (0.7 - 1.0) * c3);
}

//==============================================================================
// The gust speed at the listener over a long run: floor, limits and the no-gust case.

struct GustCase
{
    const char* name;
    double speed;
    double gusts;
    bool floorReached;  // whether a deep lull must hit the 0.05 x U floor
};

class WindGustSpeed : public testing::TestWithParam<GustCase> {};

TEST_P (WindGustSpeed, StaysWithinItsLimits)
{
    const GustCase& c = GetParam();
    WindInputs in;
    in.speed = c.speed;
    in.gusts = c.gusts;
    auto wind = makeWind (48000.0, in);

    double left = 0.0, right = 0.0;
    int floorHits = 0;
    double lowest = 1e300, highest = 0.0;

    for (int n = 0; n < 48000 * 20; ++n)
    {
        wind->process (left, right);

        // The countdown is back at the full period only on a sample that ran the update.
        if (wind->controlCountdown != wind->controlPeriod)
            continue;

        const double U = wind->smoothedSpeed;
        const double G = wind->gustSpeed;
        ASSERT_TRUE (std::isfinite (G));
        ASSERT_GE (G, 0.05 * U);
        ASSERT_GE (wind->advectionSpeed, 3.0);
        ASSERT_GE (wind->frontDistance, 0.0);

        if (c.gusts == 0.0)
        {
            ASSERT_EQ (G, U);

            for (const auto& cell : wind->cells)
                ASSERT_GT (cell.localSpeed, 0.0);
        }

        floorHits += G == U * 0.05 ? 1 : 0;
        lowest = std::min (lowest, G / U);
        highest = std::max (highest, G / U);
    }

    EXPECT_EQ (floorHits > 0, c.floorReached) << "lowest G/U " << lowest;

    if (c.gusts > 0.0)
        EXPECT_GT (highest, 1.0 + c.gusts) << "gusts must rise above the mean speed";
}

INSTANTIATE_TEST_SUITE_P (Amounts, WindGustSpeed, testing::Values (
    GustCase { "NoGusts", 9.0, 0.0, false },
    GustCase { "SomeGusts", 9.0, 0.3, false },
    GustCase { "MaxGustsLowSpeed", 0.5, 0.8, true },
    GustCase { "MaxGustsHighSpeed", 20.0, 0.8, true }),
    [] (const testing::TestParamInfo<GustCase>& info) { return std::string (info.param.name); });

} // namespace
} // namespace kivara::windtest
