// The processor's audio path: reads the parameters once per block, renders the wind, the
// chime and its space sample by sample in double precision, and publishes the live state.

#include "KivaraProcessor.h"
#include "VectorWidth.h"

#if KIVARA_WIDE_VECTORS
 #include <immintrin.h>
#endif

#include <cmath>

namespace kivara
{

namespace
{
    /** The seven bell modes held in locals while the chime runs between two events (a physics
        step or a flush): modes 0 and 1, 2 and 3, 4 and 5 side by side, and mode 6 alone. */
    struct ModeBank
    {
        DoublePair x01, x23, x45, y01, y23, y45;
        DoublePair c01, c23, c45, s01, s23, s45;
        double x6, y6, c6, s6;

        void loadCoefficients (const BellMode (&m)[7]) noexcept
        {
            c01 = makePair (m[0].c, m[1].c);
            c23 = makePair (m[2].c, m[3].c);
            c45 = makePair (m[4].c, m[5].c);
            s01 = makePair (m[0].s, m[1].s);
            s23 = makePair (m[2].s, m[3].s);
            s45 = makePair (m[4].s, m[5].s);
            c6 = m[6].c;
            s6 = m[6].s;
        }

        void load (const BellMode (&m)[7]) noexcept
        {
            x01 = makePair (m[0].x, m[1].x);
            x23 = makePair (m[2].x, m[3].x);
            x45 = makePair (m[4].x, m[5].x);
            y01 = makePair (m[0].y, m[1].y);
            y23 = makePair (m[2].y, m[3].y);
            y45 = makePair (m[4].y, m[5].y);
            x6 = m[6].x;
            y6 = m[6].y;
        }

        void store (BellMode (&m)[7]) const noexcept
        {
            kivara::store (x01, m[0].x, m[1].x);
            kivara::store (x23, m[2].x, m[3].x);
            kivara::store (x45, m[4].x, m[5].x);
            kivara::store (y01, m[0].y, m[1].y);
            kivara::store (y23, m[2].y, m[3].y);
            kivara::store (y45, m[4].y, m[5].y);
            m[6].x = x6;
            m[6].y = y6;
        }

        /** One sample: x' = c x - s y and y' = c y + s x in every mode, from the old x and y;
            gives the sum of the new x, taken from 0 in mode order. */
        double rotate() noexcept
        {
            const DoublePair nx01 = c01 * x01 - s01 * y01;
            const DoublePair nx23 = c23 * x23 - s23 * y23;
            const DoublePair nx45 = c45 * x45 - s45 * y45;
            y01 = c01 * y01 + s01 * x01;
            y23 = c23 * y23 + s23 * x23;
            y45 = c45 * y45 + s45 * x45;
            x01 = nx01;
            x23 = nx23;
            x45 = nx45;
            const double nx6 = c6 * x6 - s6 * y6;
            y6 = c6 * y6 + s6 * x6;
            x6 = nx6;

            double sum = 0.0;
            sum += first (x01);
            sum += second (x01);
            sum += first (x23);
            sum += second (x23);
            sum += first (x45);
            sum += second (x45);
            sum += x6;
            return sum;
        }
    };

    /** The bell's soft saturation of a chunk of mode sums, linear for small sums and
        approaching +-0.7 for large ones, then the bell's level into the space. Two samples side
        by side; an odd last one pairs with a 0 whose result is never read. */
    void saturateChime (const double* modeSums, double* spaceInputs, int n, double bellGain) noexcept
    {
        for (int i = 0; i < n; i += 2)
        {
            const DoublePair sum = makePair (modeSums[i], i + 1 < n ? modeSums[i + 1] : 0.0);
            const DoublePair u = (sum * sum) * splat (2.0408163265306127);
            const DoublePair chimeSample = sum / squareRoot (squareRoot (splat (1.0) + u * u));
            const DoublePair input = (chimeSample * splat (bellGain)) * splat (1.4142);
            spaceInputs[i] = first (input);
            spaceInputs[i + 1] = second (input);
        }
    }

    /** The wind's rendered samples of a chunk finished, each as 0 + finishSample: the
        accumulators the wind adds to start at 0. */
    void finishWind (const WindSample* samples, DoublePair* wind, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            wind[i] = splat (0.0) + WindModel::finishSample (samples[i]);
    }

   #if KIVARA_WIDE_VECTORS
    // The same two passes for AVX2: four saturations, or two samples' soft clips, per instruction.

    KIVARA_TARGET_WIDE void saturateChimeWide (const double* modeSums, double* spaceInputs, int n, double bellGain) noexcept
    {
        const int quads = n / 4 * 4;

        for (int i = 0; i < quads; i += 4)
        {
            const __m256d sum = _mm256_loadu_pd (modeSums + i);
            const __m256d u = _mm256_mul_pd (_mm256_mul_pd (sum, sum), _mm256_set1_pd (2.0408163265306127));
            const __m256d root = _mm256_sqrt_pd (_mm256_sqrt_pd (_mm256_add_pd (_mm256_set1_pd (1.0), _mm256_mul_pd (u, u))));
            const __m256d chimeSample = _mm256_div_pd (sum, root);
            _mm256_storeu_pd (spaceInputs + i, _mm256_mul_pd (_mm256_mul_pd (chimeSample, _mm256_set1_pd (bellGain)),
                                                              _mm256_set1_pd (1.4142)));
        }

        saturateChime (modeSums + quads, spaceInputs + quads, n - quads, bellGain);
    }

    /** windSoftClip of two samples' left and right. */
    KIVARA_TARGET_WIDE inline __m256d windSoftClipWide (__m256d y) noexcept
    {
        const __m256d squared = _mm256_mul_pd (y, y);
        return _mm256_div_pd (y, _mm256_sqrt_pd (_mm256_add_pd (_mm256_set1_pd (1.0), _mm256_mul_pd (_mm256_set1_pd (16.0), squared))));
    }

    /** One part of samples i and i + 1, left and right of each. */
    KIVARA_TARGET_WIDE inline __m256d both (const WindSample* samples, int i, DoublePair WindSample::* part) noexcept
    {
        return _mm256_set_m128d ((samples[i + 1].*part).v, (samples[i].*part).v);
    }

    KIVARA_TARGET_WIDE void finishWindWide (const WindSample* samples, DoublePair* wind, int n) noexcept
    {
        const int pairs = n / 2 * 2;

        for (int i = 0; i < pairs; i += 2)
        {
            const __m256d mix = _mm256_add_pd (_mm256_add_pd (_mm256_add_pd (windSoftClipWide (both (samples, i, &WindSample::capsule)),
                                                                            both (samples, i, &WindSample::lowPassed)),
                                                              both (samples, i, &WindSample::wireA)),
                                               both (samples, i, &WindSample::wireB));
            const __m256d finished = _mm256_add_pd (_mm256_setzero_pd(), windSoftClipWide (mix));
            wind[i].v = _mm256_castpd256_pd128 (finished);
            wind[i + 1].v = _mm256_extractf128_pd (finished, 1);
        }

        finishWind (samples + pairs, wind + pairs, n - pairs);
    }
   #endif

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

int KivaraProcessor::writableSamples (int numSamples) const noexcept
{
    int limit = numSamples;

    if (preparedBlockSize >= 0)
        limit = std::min (limit, preparedBlockSize);

    if (getBlockSize() > 0)
        limit = std::min (limit, getBlockSize());

    return std::max (0, limit);
}

void KivaraProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    preparedBlockSize = std::max (0, maximumExpectedSamplesPerBlock);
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
    // A buffer may claim more samples than its memory holds (a host past its declared block size):
    // nothing is rendered or written beyond the prepared size, and the engine's time moves on
    // by what was written.
    const int numSamples = writableSamples (buffer.getNumSamples());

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

    // Chunks of up to 64 samples, in passes: the wind; the chime's physics and bell modes; the
    // chime's saturation; the space; then the wind's output clip, the mix, the limiter and the
    // writing. The passes only reorder computations that do not depend on each other (the wind
    // reads nothing of the chime; the chime reads the wind's speed after each sample, kept per
    // sample), so every sample sees the same operations in the same order as in one pass; the
    // long square roots and divisions now sit in short loops whose samples overlap.
    constexpr int chunkSize = 64;
    WindSample windSamples[chunkSize];
    double windSpeeds[chunkSize];
    double modeSums[chunkSize], spaceInputs[chunkSize];
    DoublePair windFinished[chunkSize];
    const bool wide = wideVectorsInUse();
    double spaceLeft[chunkSize], spaceRight[chunkSize];
    ModeBank bank;
    bank.loadCoefficients (chimeModel.modes);

    for (int chunkStart = 0; chunkStart < numSamples; chunkStart += chunkSize)
    {
        const int chunkLength = std::min (chunkSize, numSamples - chunkStart);

        windModel.renderChunk (windSamples, windSpeeds, chunkLength);

        bank.load (chimeModel.modes);

        for (int i = 0; i < chunkLength; ++i)
        {
            if (--chimeModel.physicsCountdown <= 0)
            {
                chimeModel.physicsCountdown = chimeModel.physicsPeriod;
                bank.store (chimeModel.modes);
                chimeModel.stepPhysics (windSpeeds[i] > 0.0 ? windSpeeds[i] : 0.0);
                bank.load (chimeModel.modes);
            }

            modeSums[i] = bank.rotate();

            if (--chimeModel.flushCountdown <= 0)
            {
                chimeModel.flushCountdown = 4096;
                bank.store (chimeModel.modes);

                for (auto& mode : chimeModel.modes)
                    if (std::abs (mode.x) + std::abs (mode.y) < 1e-20)
                        mode.x = mode.y = 0.0;

                bank.load (chimeModel.modes);
            }
        }

        bank.store (chimeModel.modes);

       #if KIVARA_WIDE_VECTORS
        if (wide)
            saturateChimeWide (modeSums, spaceInputs, chunkLength, chimeModel.bellGain);
        else
       #endif
            saturateChime (modeSums, spaceInputs, chunkLength, chimeModel.bellGain);

        for (int i = 0; i < chunkLength; ++i)
            spaceLeft[i] = spaceRight[i] = 0.0;

        spaceModel.processChunk (spaceInputs, spaceLeft, spaceRight, chunkLength);

        // A stopped wind gives zeros, which finish to 0 as well.
       #if KIVARA_WIDE_VECTORS
        if (wide)
            finishWindWide (windSamples, windFinished, chunkLength);
        else
       #endif
            finishWind (windSamples, windFinished, chunkLength);

        for (int i = 0; i < chunkLength; ++i)
        {
            const DoublePair wind = windFinished[i];

            furin += (furinTarget - furin) * gainSmoothing;
            output += (outputTarget - output) * gainSmoothing;

            double L = (spaceLeft[i] * furin + first (wind)) * output;
            double R = (spaceRight[i] * furin + second (wind)) * output;

            // Never hand the host a NaN or Inf, and keep one out of the limiter's envelope.
            if (! (std::isfinite (L) && std::isfinite (R)))
                L = R = 0.0;

            // Peak limiter with instant attack, then a hard clip as the last guard. Both
            // candidates are computed and one is taken by a mask, so the signal steers no branch.
            const double e = std::max (std::abs (L), std::abs (R));
            const double released = envelope + (e - envelope) * limiterRelease;
            envelope = selectIfGreater (e, envelope, e, released);

            const double limited = 0.79 / envelope;
            const double g = selectIfGreater (envelope, 0.79, limited, 1.0);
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
