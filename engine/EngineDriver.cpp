// The processor's audio path: reads the parameters once per block, renders the wind, the
// chime and its space sample by sample in double precision, and publishes the live state.

#include "KivaraProcessor.h"

#include <cmath>

namespace kivara
{

namespace
{
    /** 10^(dB/20), or silence at or below -100 dB. */
    double decibelsToGain (double decibels)
    {
        return decibels > -100.0 ? std::pow (10.0, decibels * 0.05) : 0.0;
    }
}

double KivaraProcessor::layerTargetGain (int layer) const
{
    if (! (layerOnParams[layer]->load() > 0.5f))
        return 0.0;

    return decibelsToGain ((double) layerLevelParams[layer]->load());
}

void KivaraProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    windModel.sampleRate = newSampleRate;
    windModel.controlPeriod = std::max<std::int32_t> (1, (std::int32_t) std::lround (newSampleRate * 0.005));
    windModel.speedCoef = 1.0 / (newSampleRate * 0.5);
    windModel.layerGainCoef = 1.0 - std::exp (-1.0 / (newSampleRate * 0.02));
    windModel.reset();

    chimeModel.prepare (sampleRate);
    spaceModel.prepare (sampleRate);

    furinGain = layerTargetGain (4);
    outputGain = decibelsToGain ((double) outputParam->load());

    limiterEnvelope = 0.0;
    limiterRelease = 1.0 - std::exp (-1.0 / (sampleRate * 0.2));
    gainSmoothing = 1.0 - std::exp (-1.0 / (sampleRate * 0.05));
}

void KivaraProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;
    midiMessages.clear();

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (numChannels == 0)
        return;

    const bool cardioid = listenerParam->load() > 0.5f;
    windModel.listenerMode = cardioid ? 2 : 0;

    const double speed = onParam->load() > 0.5f ? (double) speedParam->load() : 0.0;
    windModel.targetSpeed = speed > 0.0 ? speed : 0.0;

    if (windModel.listenerCardioid != cardioid)
    {
        windModel.listenerCardioid = cardioid;
        windModel.updatePanning();
    }

    windModel.gustsAmount = juce::jlimit (0.0, 0.8, (double) gustsParam->load());
    windModel.windDirection = (double) directionParam->load() * 0.017453292519943295;

    for (int i = 0; i < 4; ++i)
        windModel.layerTarget[i] = layerTargetGain (i);

    const double furinTarget = layerTargetGain (4);

    const int k = juce::roundToInt (spaceParam->load());
    const std::int32_t space = k == 1 ? Porch : (k == 2 ? Courtyard : Open);

    if (space != spaceModel.spaceType || cardioid != spaceModel.listenerCardioid)
    {
        spaceModel.spaceType = space;
        spaceModel.listenerCardioid = cardioid;
        spaceModel.configure();
    }

    const double outputTarget = decibelsToGain ((double) outputParam->load());

    float* const left = buffer.getWritePointer (0);
    float* const right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;
    double blockPeak = 0.0;

    // The driver's own running values live in locals for the block, out of reach of the
    // models' calls, and are stored back after the last sample.
    double furin = furinGain;
    double output = outputGain;
    double envelope = limiterEnvelope;

    // Chunks of up to 64 samples, in passes: the wind and the chime's physics and bell modes;
    // the chime's saturation; the space; then the wind's soft clips, the mix, the limiter and the
    // writing. Every sample sees the same operations in the same order as in one pass (no pass
    // reads what a later one writes), while the long square roots and divisions of the
    // saturation, the clip and the limiter now sit in short loops whose samples overlap.
    constexpr int chunkSize = 64;
    WindSample windSamples[chunkSize];
    double modeSums[chunkSize], spaceInputs[chunkSize];
    double spaceLeft[chunkSize], spaceRight[chunkSize];

    for (int chunkStart = 0; chunkStart < numSamples; chunkStart += chunkSize)
    {
        const int chunkLength = std::min (chunkSize, numSamples - chunkStart);

        for (int i = 0; i < chunkLength; ++i)
        {
            windModel.renderSample (windSamples[i]);

            if (--chimeModel.physicsCountdown <= 0)
            {
                chimeModel.physicsCountdown = chimeModel.physicsPeriod;
                chimeModel.stepPhysics (windModel.gustSpeed > 0.0 ? windModel.gustSpeed : 0.0);
            }

            double modeSum = 0.0;

            for (auto& mode : chimeModel.modes)
            {
                const double x = mode.c * mode.x - mode.s * mode.y;
                const double y = mode.c * mode.y + mode.s * mode.x;
                mode.x = x;
                mode.y = y;
                modeSum += x;
            }

            modeSums[i] = modeSum;

            if (--chimeModel.flushCountdown <= 0)
            {
                chimeModel.flushCountdown = 4096;

                for (auto& mode : chimeModel.modes)
                    if (std::abs (mode.x) + std::abs (mode.y) < 1e-20)
                        mode.x = mode.y = 0.0;
            }
        }

        // Soft saturation, two samples side by side: linear for small sums, approaching
        // +-0.7 for large ones; then the bell's level into the space.
        for (int i = 0; i < chunkLength; i += 2)
        {
            // An odd last sample pairs with a 0 whose result, written into the spare slot, is never read.
            const DoublePair sum = makePair (modeSums[i], i + 1 < chunkLength ? modeSums[i + 1] : 0.0);
            const DoublePair u = (sum * sum) * splat (2.0408163265306127);
            const DoublePair chimeSample = sum / squareRoot (squareRoot (splat (1.0) + u * u));
            const DoublePair input = (chimeSample * splat (chimeModel.bellGain)) * splat (1.4142);
            spaceInputs[i] = first (input);
            spaceInputs[i + 1] = second (input);
        }

        for (int i = 0; i < chunkLength; ++i)
        {
            spaceLeft[i] = spaceRight[i] = 0.0;
            spaceModel.process (spaceInputs[i], spaceLeft[i], spaceRight[i]);
        }

        for (int i = 0; i < chunkLength; ++i)
        {
            // The wind's accumulators start at 0 and receive its finished sample; a stopped
            // wind gives zeros, which finish to 0 as well.
            const DoublePair wind = splat (0.0) + WindModel::finishSample (windSamples[i]);

            furin += (furinTarget - furin) * gainSmoothing;
            output += (outputTarget - output) * gainSmoothing;

            double L = (spaceLeft[i] * furin + first (wind)) * output;
            double R = (spaceRight[i] * furin + second (wind)) * output;

            // Never hand the host a NaN or Inf, and keep one out of the limiter's envelope.
            if (! (std::isfinite (L) && std::isfinite (R)))
                L = R = 0.0;

            // Peak limiter with instant attack, then a hard clip as the last guard. Both
            // candidates are computed and one is taken, so the signal steers no branch.
            const double e = std::max (std::abs (L), std::abs (R));
            const double released = envelope + (e - envelope) * limiterRelease;
            envelope = e > envelope ? e : released;

            const double limited = 0.79 / envelope;
            const double g = envelope > 0.79 ? limited : 1.0;
            L = juce::jlimit (-0.891, 0.891, g * L);
            R = juce::jlimit (-0.891, 0.891, g * R);

            blockPeak = std::max ({ blockPeak, std::abs (L), std::abs (R) });
            const int n = chunkStart + i;

            if (right != nullptr)
            {
                left[n] = (float) L;
                right[n] = (float) R;
            }
            else
            {
                left[n] = (float) ((L + R) * 0.5);
            }
        }
    }

    furinGain = furin;
    outputGain = output;
    limiterEnvelope = envelope;

    for (int ch = 2; ch < numChannels; ++ch)
        buffer.clear (ch, 0, numSamples);

    displayGust = (float) windModel.gustSpeed;

    for (int i = 0; i < 5; ++i)
        displayAngles[i] = (float) chimeModel.linkAngle[i];

    displayTwist = (float) chimeModel.twistAngle;
    displayKnocks = chimeModel.knockCount;
    displayPeak = std::max (displayPeak.load() * 0.9f, (float) blockPeak);
}

} // namespace kivara
