#pragma once

#include <cstdint>
#include <vector>

namespace kivara
{

enum SpaceType : std::int32_t
{
    Open = 0,
    Porch = 1,
    Courtyard = 2
};

/** One image source of the chime as heard at each ear. */
struct ReflectionTap
{
    std::uint64_t delayL = 0;
    std::uint64_t delayR = 0;
    double gainL = 1.0;
    double gainR = 1.0;
    double coefL = 1.0;
    double coefR = 1.0;
    double stateL = 0.0;
    double stateR = 0.0;
};

/** One line of the late feedback delay network. */
struct FdnLine
{
    FdnLine() = default;

    std::vector<double> buffer;
    std::uint64_t writeIndex = 0;
    std::uint64_t delay = 1;
    double feedback = 0.0;
    double lpState = 0.0;
};

/** A source of configure's image table, in the listener frame (m). */
struct ImageSource
{
    double x, y, z;
    double gain;
    double cutoff; // Hz
};

/** The chime in Open, Porch or Courtyard, heard by a head or a cardioid microphone:
    early reflections from image sources and a four-line late tail. */
struct SpaceModel
{
    /** Sizes and clears the lines for the rate (the engine's only allocation). */
    void prepare (double sampleRate);
    /** Recomputes the taps and the late network from spaceType and listenerCardioid. */
    void configure();
    /** Renders one sample of the chime in its space and adds it to the accumulators. */
    void process (double x, double& left, double& right);
    /** Renders n samples as n calls of process would, adding into left[i] and right[i]. */
    void processChunk (const double* x, double* left, double* right, int n);

    double sampleRate = 48000.0;
    std::int32_t spaceType = Open;
    bool listenerCardioid = false;
    std::vector<double> earlyLine;
    std::uint64_t earlyWrite = 0;
    std::uint64_t tapCount = 0;
    ReflectionTap taps[8];
    FdnLine lateLines[4];
    double lateSend = 0.0;
    double lateSendSmoothed = 0.0;
    double lateDamping = 1.0;
};

} // namespace kivara
