#include "SpaceModel.h"
#include "DoublePair.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kivara
{

namespace
{
    // Distance from the ears to the direct source, m.
    constexpr double directDistance = 1.1176761606118293;
    // Speed of sound, m/s.
    constexpr double speedOfSound = 343.0;
    // Head radius, m.
    constexpr double headRadius = 0.0875;
    // Ear height above the ground, m.
    constexpr double earHeight = 1.6;
    // How far the late send moves towards its target per sample (a 2000-sample time constant).
    constexpr double lateSendGlide = 0.0005;

    constexpr ImageSource directSource { 0.34, 0.94, 2.1, 1.0, 20000.0 };

    // The direct source mirrored in the ground; only a soft, dull bounce in the open.
    constexpr ImageSource openSources[] {
        directSource,
        { 0.34, 0.94, -2.1, 0.5, 2500.0 },
    };

    // Ground, roof at 2.6 m, rear wall at -1.5 m, and the rear wall seen in the ground.
    constexpr ImageSource porchSources[] {
        directSource,
        { 0.34, 0.94, -2.1, 0.8, 7000.0 },
        { 0.34, 0.94, 3.1, 0.7, 5000.0 },
        { 0.34, -3.94, 2.1, 0.85, 8000.0 },
        { 0.34, -3.94, -2.1, 0.68, 6000.0 },
    };

    // Ground and four walls at y = 6, y = -4, x = 5 and x = -5 m.
    constexpr ImageSource courtyardSources[] {
        directSource,
        { 0.34, 0.94, -2.1, 0.8, 7000.0 },
        { 0.34, 11.06, 2.1, 0.9, 9000.0 },
        { 0.34, -8.94, 2.1, 0.9, 9000.0 },
        { 9.66, 0.94, 2.1, 0.9, 9000.0 },
        { -10.34, 0.94, 2.1, 0.9, 9000.0 },
    };

    // Base times of the four late lines, s, scaled by the space's size.
    constexpr double lateBaseTimes[4] { 0.0297, 0.0371, 0.0411, 0.0437 };

    /** Samples of a duration that fit a line, never negative (a non-positive rate gives 0). */
    std::uint64_t samplesFor (double seconds, double sampleRate, std::uint64_t maxSamples)
    {
        const long rounded = std::lround (std::max (0.0, seconds) * sampleRate);
        const std::uint64_t samples = rounded > 0 ? (std::uint64_t) rounded : 0;
        return std::min (samples, maxSamples);
    }

    /** ceil(seconds × rate) + 4 as a line length; a rate that is not positive gives the 4 alone. */
    std::size_t lineLength (double seconds, double sampleRate)
    {
        const double span = std::ceil (seconds * sampleRate);
        return (span > 0.0 ? (std::size_t) span : 0) + 4;
    }

    /** Resizes to length zeros, reallocating only when the storage is too small. */
    void resizeLine (std::vector<double>& line, std::size_t length)
    {
        // assign() keeps the capacity when the length fits, and never shrinks it.
        line.assign (length, 0.0);
    }
}

void SpaceModel::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;

    resizeLine (earlyLine, lineLength (0.12, sampleRate));

    for (auto& line : lateLines)
        resizeLine (line.buffer, lineLength (0.2, sampleRate));

    configure();

    std::fill (earlyLine.begin(), earlyLine.end(), 0.0);
    earlyWrite = 0;

    for (auto& tap : taps)
        tap.stateL = tap.stateR = 0.0;

    for (auto& line : lateLines)
    {
        std::fill (line.buffer.begin(), line.buffer.end(), 0.0);
        line.writeIndex = 0;
        line.lpState = 0.0;
    }

    lateSendSmoothed = lateSend;
}

void SpaceModel::configure()
{
    // One-pole low-pass coefficient for a cutoff in Hz, kept below 0.45 of the rate.
    const auto onePole = [this] (double cutoff)
    {
        return 1.0 - std::exp (-6.283185307179586 * std::min (0.45 * sampleRate, cutoff) / sampleRate);
    };

    const std::uint64_t earlyLength = earlyLine.size();
    const std::uint64_t maxTapDelay = earlyLength > 0 ? earlyLength - 1 : 0;

    ImageSource sources[8];
    std::uint64_t sourceCount = 0;
    double t60 = 0.0; // s
    double send = 0.0;
    double size = 0.7;
    double dampingCutoff = 4500.0; // Hz

    const auto copySources = [&] (const auto& table)
    {
        for (const auto& source : table)
            sources[sourceCount++] = source;
    };

    if (spaceType == Porch)
    {
        copySources (porchSources);
        t60 = 0.3;
        send = 0.12;
    }
    else if (spaceType == Courtyard)
    {
        copySources (courtyardSources);
        t60 = 0.8;
        send = 0.16;
        size = 1.6;
        dampingCutoff = 6000.0;
    }
    else
    {
        copySources (openSources);
    }

    tapCount = sourceCount;

    for (std::uint64_t i = 0; i < tapCount; ++i)
    {
        const ImageSource& source = sources[i];
        ReflectionTap& tap = taps[i];

        const double hd = std::hypot (source.x, source.y);
        const double dz = source.z - earHeight;
        const double r = std::hypot (hd, dz);
        const double az = std::atan2 (source.x, source.y);
        const double el = std::atan2 (dz, hd);

        const double gain = i == 0 ? 1.0 : directDistance * source.gain / r;
        const double ds = i == 0 ? 0.0 : (r - directDistance) / speedOfSound; // s after the direct sound

        tap.stateL = 0.0;
        tap.stateR = 0.0;

        if (listenerCardioid)
        {
            // A forward-facing cardioid: both channels hear the same.
            const double pattern = 0.5 + 0.5 * std::cos (el) * std::cos (az);
            tap.gainL = tap.gainR = pattern * gain * 0.7071;
            tap.delayL = tap.delayR = samplesFor (ds, sampleRate, maxTapDelay);
            tap.coefL = tap.coefR = onePole (source.cutoff);
        }
        else
        {
            // A spherical head: the far ear hears later, quieter and duller.
            const double lat = std::asin (std::clamp (std::sin (az) * std::cos (el), -1.0, 1.0));
            const double h = std::sin (std::abs (lat));
            const double itd = (std::abs (lat) + h) * headRadius / speedOfSound; // s
            const double back = std::cos (az) < 0.0 ? 9000.0 : 20000.0; // Hz
            const double nearCutoff = std::min (back, source.cutoff);
            const double farCutoff = std::min ({ source.cutoff, back, 20000.0 / (1.0 + 12.0 * h) });

            const std::uint64_t nearDelay = samplesFor (ds, sampleRate, maxTapDelay);
            const double nearGain = gain * 0.7071;
            const double nearCoef = onePole (nearCutoff);
            const std::uint64_t farDelay = samplesFor (ds + itd, sampleRate, maxTapDelay);
            const double farGain = gain * 0.7071 * (1.0 - 0.5 * h);
            const double farCoef = onePole (farCutoff);

            if (lat >= 0.0)
            {
                tap.delayL = farDelay;   tap.gainL = farGain;   tap.coefL = farCoef;
                tap.delayR = nearDelay;  tap.gainR = nearGain;  tap.coefR = nearCoef;
            }
            else
            {
                tap.delayL = nearDelay;  tap.gainL = nearGain;  tap.coefL = nearCoef;
                tap.delayR = farDelay;   tap.gainR = farGain;   tap.coefR = farCoef;
            }
        }
    }

    for (int j = 0; j < 4; ++j)
    {
        FdnLine& line = lateLines[j];
        const std::uint64_t length = line.buffer.size();
        const std::uint64_t maxLineDelay = length > 0 ? length - 1 : 1;

        const double t = size * lateBaseTimes[j]; // s
        const std::uint64_t wanted = std::max<std::uint64_t> (1, samplesFor (t, sampleRate, maxTapDelay));
        line.delay = std::min (maxLineDelay, wanted);
        line.feedback = t60 > 0.0 ? std::pow (10.0, -3.0 * t / t60) : 0.0;
    }

    lateSend = send;
    lateDamping = onePole (dampingCutoff);
}

namespace
{
    /** The space's running values for a run of samples in which no line index wraps, so that
        every read and write is a pointer plus the sample's offset. */
    struct SpaceRun
    {
        const double* readL[8];
        const double* readR[8];
        DoublePair state[8], gain[8], coef[8];
        double* lateWrite[4];
        const double* lateRead[4];
    };

    /** Renders count samples of a run with `taps` taps; each sample computes exactly what
        process does, in the same order. Gives the late network's samples rendered. */
    template <int taps>
    int renderSpaceRun (SpaceRun& r, double* line, const double* x, double* left, double* right, int count,
                        double& lateSendSmoothed, double lateSend, DoublePair (&lp)[2], DoublePair feedback01,
                        DoublePair feedback23, double lateDamping, bool cardioid)
    {
        const DoublePair damping = splat (lateDamping);
        int late = 0;

        for (int k = 0; k < count; ++k)
        {
            line[k] = x[k];

            // Each tap's two ears side by side: left in the first lane, right in the second.
            DoublePair sum = splat (0.0);
            double send = 0.0;

            for (int i = 0; i < taps; ++i)
            {
                const DoublePair heard = makePair (r.readL[i][k], r.readR[i][k]);
                r.state[i] = r.state[i] + (heard * r.gain[i] - r.state[i]) * r.coef[i];
                sum = sum + r.state[i];

                // Only the reflections feed the tail, never the direct sound.
                if (i >= 1)
                    send += 0.5 * (first (r.state[i]) + second (r.state[i]));
            }

            lateSendSmoothed += (lateSend - lateSendSmoothed) * lateSendGlide;

            // Idle, the network stays frozen and resumes from where it stopped.
            if (lateSendSmoothed > 1e-6 || lateSend > 0.0)
            {
                const double d0 = r.lateRead[0][late];
                const double d1 = r.lateRead[1][late];
                const double d2 = r.lateRead[2][late];
                const double d3 = r.lateRead[3][late];

                // Householder mix I - J/2: each line gets its own output less half the sum.
                const DoublePair mixed = splat (0.5 * (d0 + d1 + d2 + d3));
                const DoublePair input = splat (lateSendSmoothed * send);
                const DoublePair d01 = makePair (d0, d1);
                const DoublePair d23 = makePair (d2, d3);
                lp[0] = lp[0] + ((d01 - mixed) * feedback01 + input - lp[0]) * damping;
                lp[1] = lp[1] + ((d23 - mixed) * feedback23 + input - lp[1]) * damping;
                store (lp[0], r.lateWrite[0][late], r.lateWrite[1][late]);
                store (lp[1], r.lateWrite[2][late], r.lateWrite[3][late]);
                ++late;

                if (cardioid)
                    sum = sum + splat (0.5 * (0.5 * (d1 - d3) + 0.5 * (d0 - d2)));
                else
                    sum = sum + splat (0.5) * (d01 - d23);
            }

            left[k] += first (sum);
            right[k] += second (sum);
        }

        return late;
    }
}

void SpaceModel::processChunk (const double* x, double* left, double* right, int n)
{
    const std::uint64_t length = earlyLine.size();

    // Not prepared yet: there is no line to hear the chime through.
    if (length == 0)
        return;

    SpaceRun r;
    DoublePair lp[2] { makePair (lateLines[0].lpState, lateLines[1].lpState),
                       makePair (lateLines[2].lpState, lateLines[3].lpState) };
    const DoublePair feedback01 = makePair (lateLines[0].feedback, lateLines[1].feedback);
    const DoublePair feedback23 = makePair (lateLines[2].feedback, lateLines[3].feedback);
    const int tapTotal = (int) std::min<std::uint64_t> (tapCount, 8);

    for (int i = 0; i < tapTotal; ++i)
    {
        r.state[i] = makePair (taps[i].stateL, taps[i].stateR);
        r.gain[i] = makePair (taps[i].gainL, taps[i].gainR);
        r.coef[i] = makePair (taps[i].coefL, taps[i].coefR);
    }

    const auto wrap = [] (std::uint64_t index, std::uint64_t size) { return index >= size ? index - size : index; };

    for (int start = 0; start < n;)
    {
        // The longest run from here in which no index of the early line or the late lines wraps.
        std::uint64_t run = std::min<std::uint64_t> ((std::uint64_t) (n - start), length - earlyWrite);

        for (int i = 0; i < tapTotal; ++i)
        {
            const std::uint64_t readL = wrap (earlyWrite + length - taps[i].delayL, length);
            const std::uint64_t readR = wrap (earlyWrite + length - taps[i].delayR, length);
            r.readL[i] = earlyLine.data() + readL;
            r.readR[i] = earlyLine.data() + readR;
            run = std::min ({ run, length - readL, length - readR });
        }

        for (int j = 0; j < 4; ++j)
        {
            FdnLine& late = lateLines[j];
            const std::uint64_t size = late.buffer.size();
            const std::uint64_t read = wrap (late.writeIndex + size - late.delay, size);
            r.lateRead[j] = late.buffer.data() + read;
            r.lateWrite[j] = late.buffer.data() + late.writeIndex;
            run = std::min ({ run, size - read, size - late.writeIndex });
        }

        const int count = (int) run;
        double* const line = earlyLine.data() + earlyWrite;
        int late = 0;

        const auto render = [&] (auto tapsConstant)
        {
            return renderSpaceRun<decltype (tapsConstant)::value> (r, line, x + start, left + start, right + start, count,
                                                                  lateSendSmoothed, lateSend, lp, feedback01, feedback23,
                                                                  lateDamping, listenerCardioid);
        };

        // The tap count as a constant, so that each tap's values stay in registers.
        switch (tapTotal)
        {
            case 0: late = render (std::integral_constant<int, 0> {}); break;
            case 1: late = render (std::integral_constant<int, 1> {}); break;
            case 2: late = render (std::integral_constant<int, 2> {}); break;
            case 3: late = render (std::integral_constant<int, 3> {}); break;
            case 4: late = render (std::integral_constant<int, 4> {}); break;
            case 5: late = render (std::integral_constant<int, 5> {}); break;
            case 6: late = render (std::integral_constant<int, 6> {}); break;
            case 7: late = render (std::integral_constant<int, 7> {}); break;
            default: late = render (std::integral_constant<int, 8> {}); break;
        }

        earlyWrite = wrap (earlyWrite + run, length);

        for (auto& lateLine : lateLines)
            lateLine.writeIndex = wrap (lateLine.writeIndex + (std::uint64_t) late, lateLine.buffer.size());

        start += count;
    }

    for (int i = 0; i < tapTotal; ++i)
        store (r.state[i], taps[i].stateL, taps[i].stateR);

    store (lp[0], lateLines[0].lpState, lateLines[1].lpState);
    store (lp[1], lateLines[2].lpState, lateLines[3].lpState);
}

void SpaceModel::process (double x, double& left, double& right)
{
    const std::uint64_t n = earlyLine.size();

    // Not prepared yet: there is no line to hear the chime through.
    if (n == 0)
        return;

    double* const line = earlyLine.data();
    line[earlyWrite] = x;

    // Each tap's two ears run side by side: left in the first lane, right in the second.
    DoublePair sum = splat (0.0);
    double send = 0.0;
    const std::uint64_t ahead = earlyWrite + n;

    for (std::uint64_t i = 0; i < tapCount; ++i)
    {
        ReflectionTap& tap = taps[i];

        std::uint64_t readL = ahead - tap.delayL;
        if (readL >= n)
            readL -= n;

        std::uint64_t readR = ahead - tap.delayR;
        if (readR >= n)
            readR -= n;

        DoublePair state = makePair (tap.stateL, tap.stateR);
        state = state + (makePair (line[readL], line[readR]) * makePair (tap.gainL, tap.gainR) - state)
                          * makePair (tap.coefL, tap.coefR);
        store (state, tap.stateL, tap.stateR);
        sum = sum + state;

        // Only the reflections feed the tail, never the direct sound.
        if (i >= 1)
            send += 0.5 * (tap.stateL + tap.stateR);
    }

    earlyWrite = earlyWrite + 1 == n ? 0 : earlyWrite + 1;

    lateSendSmoothed += (lateSend - lateSendSmoothed) * lateSendGlide;

    // Idle, the network stays frozen and resumes from where it stopped.
    if (lateSendSmoothed > 1e-6 || lateSend > 0.0)
    {
        double d[4];

        for (int j = 0; j < 4; ++j)
        {
            const FdnLine& late = lateLines[j];
            const std::uint64_t length = late.buffer.size();
            std::uint64_t read = late.writeIndex + length - late.delay;
            if (read >= length)
                read -= length;
            d[j] = late.buffer[read];
        }

        // Householder mix I - J/2: each line gets its own output less half the sum.
        const double m = 0.5 * (d[0] + d[1] + d[2] + d[3]);
        const DoublePair mixed = splat (m);
        const DoublePair input = splat (lateSendSmoothed * send);
        const DoublePair damping = splat (lateDamping);

        // Lines 0 and 1, then 2 and 3, side by side.
        for (int j = 0; j < 4; j += 2)
        {
            FdnLine& a = lateLines[j];
            FdnLine& b = lateLines[j + 1];
            DoublePair lp = makePair (a.lpState, b.lpState);
            lp = lp + ((makePair (d[j], d[j + 1]) - mixed) * makePair (a.feedback, b.feedback) + input - lp) * damping;
            store (lp, a.lpState, b.lpState);
        }

        for (int j = 0; j < 4; ++j)
        {
            FdnLine& late = lateLines[j];
            late.buffer[late.writeIndex] = late.lpState;
            late.writeIndex = late.writeIndex + 1 == late.buffer.size() ? 0 : late.writeIndex + 1;
        }

        if (listenerCardioid)
            sum = sum + splat (0.5 * (0.5 * (d[1] - d[3]) + 0.5 * (d[0] - d[2])));
        else
            sum = sum + splat (0.5) * (makePair (d[0], d[1]) - makePair (d[2], d[3]));
    }

    left += first (sum);
    right += second (sum);
}

} // namespace kivara
