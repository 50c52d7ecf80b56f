#pragma once

#include "WindModel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace kivara::windtest
{

/** Rate fields set as the processor sets them before it resets the wind. */
inline void prepareWind (WindModel& wind, double sampleRate)
{
    wind.sampleRate = sampleRate;
    wind.controlPeriod = std::max<std::int32_t> (1, (std::int32_t) std::lround (sampleRate * 0.005));
    wind.speedCoef = 1.0 / (sampleRate * 0.5);
    wind.layerGainCoef = 1.0 - std::exp (-1.0 / (sampleRate * 0.02));
    wind.reset();
}

/** The wind's inputs as the processor writes them at a block start. */
struct WindInputs
{
    double speed = 9.0;      // m/s
    double gusts = 0.5;      // 0..0.8
    double direction = 0.7;  // rad
    bool cardioid = false;
    double gains[4] { 1.0, 1.0, 1.0, 1.0 };
};

inline void writeBlockInputs (WindModel& wind, const WindInputs& in)
{
    wind.listenerMode = in.cardioid ? 2 : 0;
    wind.targetSpeed = in.speed > 0.0 ? in.speed : 0.0;

    if (wind.listenerCardioid != in.cardioid)
    {
        wind.listenerCardioid = in.cardioid;
        wind.updatePanning();
    }

    wind.gustsAmount = std::min (0.8, std::max (0.0, in.gusts));
    wind.windDirection = in.direction;

    for (int i = 0; i < 4; ++i)
        wind.layerTarget[i] = in.gains[i];
}

/** A new wind model on the heap (it holds a 64 KiB gust history), prepared for the rate and
    given its first block's inputs, in the processor's order. */
inline std::unique_ptr<WindModel> makeWind (double sampleRate, const WindInputs& in)
{
    auto wind = std::make_unique<WindModel>();
    prepareWind (*wind, sampleRate);
    writeBlockInputs (*wind, in);
    return wind;
}

/** The generator state after `draws` draws from `seed`. */
inline std::uint32_t advanceNoise (std::uint32_t seed, std::uint64_t draws)
{
    for (std::uint64_t i = 0; i < draws; ++i)
        xorshift32 (seed);

    return seed;
}

/** The mapped value of draw number `index` (0 is the first) from `seed`. */
inline double noiseDraw (std::uint32_t seed, std::uint64_t index)
{
    std::uint32_t state = advanceNoise (seed, index);
    return windNoise (state);
}

/** Control updates that have run after `samples` running samples since a reset or silence. */
inline std::uint64_t updatesAfter (std::uint64_t samples, std::int32_t controlPeriod)
{
    return samples == 0 ? 0 : (samples - 1) / (std::uint64_t) controlPeriod + 1;
}

constexpr std::uint32_t seedA = 22222;
constexpr std::uint32_t seedB = 11111;

// +24 dB, the layer levels' maximum.
constexpr double maxLayerGain = 15.848931924611133;

} // namespace kivara::windtest
