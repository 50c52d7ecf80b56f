#pragma once

#include "DoublePair.h"
#include "EngineTypes.h"

#include <cstdint>

namespace kivara
{

/** One of the six places around the listener where the air and the leaves sound. */
struct WindCell
{
    double turbulence = 0.0;   // local turbulence noise
    double localSpeed = 0.0;   // smoothed local wind speed, m/s
    double detuneNoise = 0.0;  // slow noise that detunes the air resonator
    double panL = 0.7071;
    double panR = 0.7071;
    Ramp airRamp;
    Ramp leavesRamp;
    SvfState airState;
    SvfState leavesState;
    SvfCoefs airCoefs;
    SvfCoefs leavesCoefs;
    bool hasLeaves = false;
};

/** Where a cell sits around the listener and how it sounds. */
struct WindCellRow
{
    double azimuth;             // rad, 0 front, positive to the listener's right
    double distance;            // m
    double frequencyMultiplier;
    bool hasLeaves;
};

extern const WindCellRow windCellTable[6];

/** The wind's noise draw: the next xorshift32 value x mapped to x * 2^-31 - 1, in (-1, 1).
    Both steps of that mapping are exact in double (x * 2^-31 is a power-of-two scaling and the
    difference (x - 2^31) * 2^-31 needs at most 32 significant bits), so it equals the signed
    integer x - 2^31 times 2^-31, which takes one instruction fewer than the unsigned conversion. */
inline double windNoise (std::uint32_t& state) noexcept
{
    return (double) (std::int32_t) (xorshift32 (state) ^ 0x80000000u) * 4.656612873077393e-10;
}

/** The wind's soft clip y / sqrt(1 + 16 y^2) of two values side by side: linear for small y,
    magnitude always below 0.25. */
inline DoublePair windSoftClip (DoublePair y) noexcept
{
    return y / squareRoot (splat (1.0) + splat (16.0) * (y * y));
}

/** One sample of the wind before its soft clips, left and right in the two lanes: the capsule
    before its own soft clip, the low-passed air and leaves, and the two wires, each already
    weighted for its channel. */
struct WindSample
{
    DoublePair capsule;
    DoublePair lowPassed;
    DoublePair wireA;
    DoublePair wireB;
};

/** The wind at the listener's place: a 200 Hz turbulence and gust model driving the
    Capsule, Air, Leaves and Wires layers, rendered sample by sample. */
struct WindModel
{
    WindModel();

    /** Adds one stereo sample of wind to the two accumulators (or nothing while stopped). */
    void process (double& left, double& right);
    /** The same sample up to its soft clips, so that a caller can finish it later:
        process adds finishSample of it. While stopped it gives false and a sample of zeros,
        which finishes to zeros. */
    bool renderSample (WindSample& sample);
    /** Renders n samples as n calls of renderSample would, and the wind speed the chime hears
        (gustSpeed) after each. */
    void renderChunk (WindSample* samples, double* speeds, int n);
    /** A rendered sample finished: the capsule through its soft clip, the mix, and the mix
        through the output's soft clip. The clips are left out of the render so that a caller
        can take several samples' at once. */
    static DoublePair finishSample (const WindSample& sample) noexcept
    {
        const DoublePair mix = windSoftClip (sample.capsule) + sample.lowPassed + sample.wireA + sample.wireB;
        return windSoftClip (mix);
    }
    /** Restarts the wind for a new sample rate; the rate fields must already be set. */
    void reset();
    /** Zeroes the audio state once the wind has stopped. */
    void silence();
    /** Zeroes the global ramps and every filter state outside the cells (reset and silence). */
    void clearAudioState();
    /** Sets the cells' pan gains for the current listener. */
    void updatePanning();
    /** The control-rate update: gusts, cell speeds, every coefficient and ramp step. */
    void updateControl();
    /** The gust factor as it was secondsAgo before the newest entry, interpolated. */
    double readGustHistory (double secondsAgo) const;

    double sampleRate = 48000.0;
    double speedCoef = 4.1666666666666665e-05;
    std::int32_t controlPeriod = 240;
    std::int32_t controlCountdown = 0;
    double targetSpeed = 0.0;
    double smoothedSpeed = 0.0;
    double gustSpeed = 0.0;
    bool listenerCardioid = false;
    bool silent = true;
    std::int32_t listenerMode = 0;   // 0 Head, 2 Cardioid
    std::uint32_t rngA = 22222;
    double layerTarget[4] { 1.0, 1.0, 1.0, 1.0 };
    double layerGain[4] { 1.0, 1.0, 1.0, 1.0 };
    double layerGainCoef = 1.0;
    std::uint32_t rngB = 11111;
    double bands[5] {};
    double gustFactor = 0.0;
    double gustFactor2 = 0.0;
    Ramp capsuleRamp;
    Ramp wireRampA;
    Ramp wireRampB;
    double modeLevel = 1.0;
    double capsuleTau = 0.02;
    double airFactor = 1.0;
    bool firstModeUpdate = true;
    bool firstUpdate = true;
    double capsuleNoise[2][4] {};
    double capsuleSlowCoef = 0.01;
    double capsuleCoef = 0.01;
    SvfState airLowState[2];
    SvfState leavesLowState[2];
    SvfState wireStates[6];
    SvfCoefs airLowCoefs;
    SvfCoefs leavesLowCoefs;
    SvfCoefs wireCoefs[6];
    WindCell cells[6];
    double gustHistory[8192] {};
    std::uint64_t historyWrite = 0;
    std::uint64_t historyCount = 0;
    double windDirection = 0.0;
    double dirCos = 1.0;
    double dirSin = 0.0;
    double advectionSpeed = 3.0;
    double frontDistance = 0.0;
    double wander = 0.0;
    double gustsSmoothed = 0.2;
    double gustsAmount = 0.2;
    double capsuleHighState[2][2] {};
    double capsuleHighCoef = 0.0;

    /** renderChunk renders in runs of at most this many samples. */
    static constexpr int runLength = 64;
    /** Room for one sample's draws: 18 resonators and 2 capsule channels. */
    static constexpr int drawRecordSize = 20;
    /** Records past a run's end that take the surplus of the draws' last group of samples. */
    static constexpr int spareDrawRecords = 7;
    /** Scratch for the draws of a run, made ahead in one go. A slot no draw feeds is read only
        by an idle lane, whose zero coefficients make its output 0 whatever the slot holds. */
    double noiseDraws[runLength + spareDrawRecords][drawRecordSize] {};
};

} // namespace kivara
