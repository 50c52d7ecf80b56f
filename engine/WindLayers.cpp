// The wind's audio rate: Capsule, Air, Leaves and Wires rendered sample by sample from the
// coefficients and ramps of the control update, and the wind's reset, silence and panning.
// A run of samples keeps its state in locals, its independent resonators as lanes of plain
// arrays (two or four per instruction) and its draws made ahead; every value is computed by
// the same operations in the same order as one sample at a time would.

#include "WindModel.h"
#include "DoublePair.h"
#include "VectorWidth.h"

#if KIVARA_WIDE_VECTORS
 #include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kivara
{

namespace
{
    constexpr double pi = 3.141592653589793;

    // Harmonic weights of a wire's second and third partials: 0.25 / 1.4142 and 0.126 / 1.7321.
    constexpr double secondHarmonic = 0.1767783906095319;
    constexpr double thirdHarmonic = 0.07274406789446337;

    /** The generator advanced by a fixed number of steps in one go: xorshift32 is linear over
        bits, so the state `steps` draws later is the exclusive or of one table entry per byte. */
    struct NoiseJump
    {
        std::uint32_t table[4][256];
    };

    constexpr NoiseJump makeNoiseJump (int steps)
    {
        // The image of each single bit, then of each byte value as the sum of its bits' images.
        std::uint32_t bitImage[32] {};

        for (int bit = 0; bit < 32; ++bit)
        {
            std::uint32_t x = 1u << bit;

            for (int k = 0; k < steps; ++k)
            {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
            }

            bitImage[bit] = x;
        }

        NoiseJump jump {};

        for (int byte = 0; byte < 4; ++byte)
            for (int value = 0; value < 256; ++value)
                for (int bit = 0; bit < 8; ++bit)
                    if ((value >> bit) & 1)
                        jump.table[byte][value] ^= bitImage[8 * byte + bit];

        return jump;
    }

    // A sample's draws with the table's leaves: 17 for the head, 16 for the cardioid.
    constexpr NoiseJump headJump = makeNoiseJump (17);
    constexpr NoiseJump cardioidJump = makeNoiseJump (16);
    // Eight samples' draws, from one group of eight samples to the next.
    constexpr NoiseJump headJump8 = makeNoiseJump (8 * 17);
    constexpr NoiseJump cardioidJump8 = makeNoiseJump (8 * 16);

    inline std::uint32_t jumpNoise (const NoiseJump& jump, std::uint32_t x) noexcept
    {
        return jump.table[0][x & 255u] ^ jump.table[1][(x >> 8) & 255u]
             ^ jump.table[2][(x >> 16) & 255u] ^ jump.table[3][x >> 24];
    }

    /** The wind's draws for `count` samples of `perSample` draws each, continuing from state:
        draw t of sample s goes to records[s][slot[t]], exactly windNoise's value; stateAfter[s]
        is the state after sample s's draws, and state ends after the last sample's. */
    void makeDraws (std::uint32_t& state, const std::uint8_t* slot, int perSample,
                    double (*records)[WindModel::drawRecordSize], std::uint32_t* stateAfter, int count)
    {
        const NoiseJump* jump = perSample == 17 ? &headJump : (perSample == 16 ? &cardioidJump : nullptr);

        // A few samples are made one draw after the other, without a group's spare work.
        if (jump == nullptr || count < 4)
        {
            for (int s = 0; s < count; ++s)
            {
                for (int t = 0; t < perSample; ++t)
                    records[s][slot[t]] = windNoise (state);

                stateAfter[s] = state;
            }

            return;
        }

 #if KIVARA_SSE2_PAIR
        // Four samples at a time, one per 32-bit lane; a group past the end fills spare records.
        for (int s = 0; s < count; s += 4)
        {
            const std::uint32_t s1 = jumpNoise (*jump, state);
            const std::uint32_t s2 = jumpNoise (*jump, s1);
            const std::uint32_t s3 = jumpNoise (*jump, s2);
            __m128i x = _mm_set_epi32 ((int) s3, (int) s2, (int) s1, (int) state);
            const __m128i signBit = _mm_set1_epi32 ((int) 0x80000000u);
            const __m128d scale = _mm_set1_pd (4.656612873077393e-10);

            for (int t = 0; t < perSample; ++t)
            {
                x = _mm_xor_si128 (x, _mm_slli_epi32 (x, 13));
                x = _mm_xor_si128 (x, _mm_srli_epi32 (x, 17));
                x = _mm_xor_si128 (x, _mm_slli_epi32 (x, 5));
                const __m128i signedDraw = _mm_xor_si128 (x, signBit);
                const __m128d d01 = _mm_mul_pd (_mm_cvtepi32_pd (signedDraw), scale);
                const __m128d d23 = _mm_mul_pd (_mm_cvtepi32_pd (_mm_shuffle_epi32 (signedDraw, 0xee)), scale);
                const int k = slot[t];
                _mm_storel_pd (&records[s][k], d01);
                _mm_storeh_pd (&records[s + 1][k], d01);
                _mm_storel_pd (&records[s + 2][k], d23);
                _mm_storeh_pd (&records[s + 3][k], d23);
            }

            _mm_storeu_si128 ((__m128i*) (stateAfter + s), x);
            state = stateAfter[std::min (s + 3, count - 1)];
        }
 #else
        for (int s = 0; s < count; ++s)
        {
            for (int t = 0; t < perSample; ++t)
                records[s][slot[t]] = windNoise (state);

            stateAfter[s] = state;
        }
 #endif
    }

#if KIVARA_WIDE_VECTORS
    /** makeDraws with eight samples at a time, for processors with AVX2: the same draws. */
    KIVARA_TARGET_WIDE
    void makeDrawsWide (std::uint32_t& state, const std::uint8_t* slot, int perSample,
                        double (*records)[WindModel::drawRecordSize], std::uint32_t* stateAfter, int count)
    {
        const NoiseJump* jump = perSample == 17 ? &headJump : (perSample == 16 ? &cardioidJump : nullptr);
        const NoiseJump* jump8 = perSample == 17 ? &headJump8 : &cardioidJump8;

        if (jump == nullptr || count < 8)
        {
            makeDraws (state, slot, perSample, records, stateAfter, count);
            return;
        }

        // The first group's eight starting states one after the other; each later group's from
        // the one before, all eight lanes at once, so that no group waits for the last one's draws.
        alignas (32) std::uint32_t first[8] { state };

        for (int j = 1; j < 8; ++j)
            first[j] = jumpNoise (*jump, first[j - 1]);

        __m256i start = _mm256_load_si256 ((const __m256i*) first);
        const __m256i signBit = _mm256_set1_epi32 ((int) 0x80000000u);
        const __m256d scale = _mm256_set1_pd (4.656612873077393e-10);
        const __m256i byteMask = _mm256_set1_epi32 (255);
        const int* const table = (const int*) jump8->table;

        // A group past the end fills spare records.
        for (int s = 0; s < count; s += 8)
        {
            __m256i x = start;

            // The next group's starts: one table entry per byte of each lane, gathered.
            const __m256i b0 = _mm256_and_si256 (start, byteMask);
            const __m256i b1 = _mm256_add_epi32 (_mm256_and_si256 (_mm256_srli_epi32 (start, 8), byteMask), _mm256_set1_epi32 (256));
            const __m256i b2 = _mm256_add_epi32 (_mm256_and_si256 (_mm256_srli_epi32 (start, 16), byteMask), _mm256_set1_epi32 (512));
            const __m256i b3 = _mm256_add_epi32 (_mm256_srli_epi32 (start, 24), _mm256_set1_epi32 (768));
            start = _mm256_xor_si256 (_mm256_xor_si256 (_mm256_i32gather_epi32 (table, b0, 4), _mm256_i32gather_epi32 (table, b1, 4)),
                                      _mm256_xor_si256 (_mm256_i32gather_epi32 (table, b2, 4), _mm256_i32gather_epi32 (table, b3, 4)));

            for (int t = 0; t < perSample; ++t)
            {
                x = _mm256_xor_si256 (x, _mm256_slli_epi32 (x, 13));
                x = _mm256_xor_si256 (x, _mm256_srli_epi32 (x, 17));
                x = _mm256_xor_si256 (x, _mm256_slli_epi32 (x, 5));
                const __m256i signedDraw = _mm256_xor_si256 (x, signBit);
                const __m256d d0123 = _mm256_mul_pd (_mm256_cvtepi32_pd (_mm256_castsi256_si128 (signedDraw)), scale);
                const __m256d d4567 = _mm256_mul_pd (_mm256_cvtepi32_pd (_mm256_extracti128_si256 (signedDraw, 1)), scale);
                const __m128d d01 = _mm256_castpd256_pd128 (d0123);
                const __m128d d23 = _mm256_extractf128_pd (d0123, 1);
                const __m128d d45 = _mm256_castpd256_pd128 (d4567);
                const __m128d d67 = _mm256_extractf128_pd (d4567, 1);
                const int k = slot[t];
                _mm_storel_pd (&records[s][k], d01);
                _mm_storeh_pd (&records[s + 1][k], d01);
                _mm_storel_pd (&records[s + 2][k], d23);
                _mm_storeh_pd (&records[s + 3][k], d23);
                _mm_storel_pd (&records[s + 4][k], d45);
                _mm_storeh_pd (&records[s + 5][k], d45);
                _mm_storel_pd (&records[s + 6][k], d67);
                _mm_storeh_pd (&records[s + 7][k], d67);
            }

            _mm256_storeu_si256 ((__m256i*) (stateAfter + s), x);
        }

        state = stateAfter[count - 1];
    }
#endif

    /** Two SVFs side by side in packed locals (the air and leaves low-passes). */
    struct SvfPair
    {
        DoublePair ic1, ic2, a1, a2, a3;

        /** One tick of both, each lane the same as svfTick; gives the low-pass outputs. */
        inline DoublePair low (DoublePair x) noexcept
        {
            const DoublePair d = x - ic2;
            const DoublePair bp = a1 * ic1 + a2 * d;
            const DoublePair lp = ic2 + a2 * ic1 + a3 * d;
            ic1 = splat (2.0) * bp - ic1;
            ic2 = splat (2.0) * lp - ic2;
            return lp;
        }

        void load (const SvfCoefs& c0, const SvfState& s0, const SvfCoefs& c1, const SvfState& s1) noexcept
        {
            ic1 = makePair (s0.ic1, s1.ic1);
            ic2 = makePair (s0.ic2, s1.ic2);
            a1 = makePair (c0.a1, c1.a1);
            a2 = makePair (c0.a2, c1.a2);
            a3 = makePair (c0.a3, c1.a3);
        }

        void store (SvfState& s0, SvfState& s1) const noexcept
        {
            kivara::store (ic1, s0.ic1, s1.ic1);
            kivara::store (ic2, s0.ic2, s1.ic2);
        }
    };

    /** The render's independent band-pass resonators as lanes of plain arrays, which the
        compiler runs two or more at a time: the air of cells 0 to 5, the wires' partials (A1,
        B1, A2, B2, A3, B3), then the leaves of up to `slots` cells in table order. Each lane
        computes exactly the one-filter form; spare lanes hold zeros and are never read. */
    template <int slots>
    struct WindLanes
    {
        static constexpr int count = 12 + slots;
        static constexpr int firstWire = 6;
        static constexpr int firstLeaves = 12;

        alignas (32) double ic1[count];
        alignas (32) double ic2[count];
        alignas (32) double a1[count];
        alignas (32) double a2[count];
        alignas (32) double a3[count];
        alignas (32) double k[count];
        alignas (32) double current[count];   // ramp; 1 with step 0 on the wires, whose ramps come after the mix
        alignas (32) double step[count];
        alignas (32) double out[count];       // k * bp * current

        void setFilter (int lane, const SvfCoefs& c, const SvfState& s) noexcept
        {
            ic1[lane] = s.ic1;
            ic2[lane] = s.ic2;
            a1[lane] = c.a1;
            a2[lane] = c.a2;
            a3[lane] = c.a3;
            k[lane] = c.k;
        }

        void setRamp (int lane, const Ramp& r) noexcept
        {
            current[lane] = r.current;
            step[lane] = r.step;
        }

        void getFilter (int lane, SvfState& s) const noexcept
        {
            s.ic1 = ic1[lane];
            s.ic2 = ic2[lane];
        }

        /** One sample of every lane, each fed its draw from x: the ramp steps, then the SVF
            tick's band output times it. */
        inline void tick (const double* x) noexcept
        {
            for (int l = 0; l < count; ++l)
            {
                const double d = x[l] - ic2[l];
                const double bp = a1[l] * ic1[l] + a2[l] * d;
                const double lp = ic2[l] + a2[l] * ic1[l] + a3[l] * d;
                ic1[l] = 2.0 * bp - ic1[l];
                ic2[l] = 2.0 * lp - ic2[l];
                current[l] = current[l] + step[l];
                out[l] = k[l] * bp * current[l];
            }
        }
    };

    /** The wind's per-sample state for a run of samples, in locals: loaded from the model's
        fields, and stored back before anything else reads them (the control update, silence,
        the end of the run). */
    template <int slots>
    struct WindBank
    {
        static constexpr int capsuleSlot = WindLanes<slots>::count;   // the capsule's draws follow the lanes' in a record

        WindLanes<slots> lanes;
        double smoothedSpeed, capsuleCurrent, capsuleStep;
        std::int32_t controlCountdown;
        bool silent;
        std::uint32_t rng;
        DoublePair gain01, gain23;           // layer gains 0 and 1, 2 and 3
        DoublePair target01, target23;
        DoublePair noise[4];                 // capsule noise stages, left and right
        DoublePair high[2];                  // capsule high-pass stages, left and right
        DoublePair wireCurrent, wireStep;    // wire A and wire B ramps
        DoublePair airPan[6];                // (panL, panR) of each cell
        DoublePair leavesPan[slots];
        int leavesCell[slots];
        int leavesCount;
        SvfPair airLow, leavesLow;           // left and right; the cardioid's air and leaves in airLow
        std::uint8_t drawSlot[20];           // where each of a sample's draws goes in its record, in draw order
        int drawCount;

        void load (const WindModel& w, bool cardioid) noexcept
        {
            smoothedSpeed = w.smoothedSpeed;
            controlCountdown = w.controlCountdown;
            silent = w.silent;
            rng = w.rngA;
            capsuleCurrent = w.capsuleRamp.current;
            capsuleStep = w.capsuleRamp.step;
            gain01 = makePair (w.layerGain[0], w.layerGain[1]);
            gain23 = makePair (w.layerGain[2], w.layerGain[3]);
            target01 = makePair (w.layerTarget[0], w.layerTarget[1]);
            target23 = makePair (w.layerTarget[2], w.layerTarget[3]);
            wireCurrent = makePair (w.wireRampA.current, w.wireRampB.current);
            wireStep = makePair (w.wireRampA.step, w.wireRampB.step);

            for (int j = 0; j < 4; ++j)
                noise[j] = makePair (w.capsuleNoise[0][j], w.capsuleNoise[1][j]);

            for (int j = 0; j < 2; ++j)
                high[j] = makePair (w.capsuleHighState[0][j], w.capsuleHighState[1][j]);

            leavesCount = 0;
            drawCount = 0;
            drawSlot[drawCount++] = (std::uint8_t) capsuleSlot;

            if (! cardioid)
                drawSlot[drawCount++] = (std::uint8_t) (capsuleSlot + 1);

            for (int i = 0; i < 6; ++i)
            {
                const WindCell& cell = w.cells[i];
                airPan[i] = makePair (cell.panL, cell.panR);
                lanes.setFilter (i, cell.airCoefs, cell.airState);
                lanes.setRamp (i, cell.airRamp);
                drawSlot[drawCount++] = (std::uint8_t) i;

                if (cell.hasLeaves)
                {
                    const int lane = WindLanes<slots>::firstLeaves + leavesCount;
                    lanes.setFilter (lane, cell.leavesCoefs, cell.leavesState);
                    lanes.setRamp (lane, cell.leavesRamp);
                    leavesPan[leavesCount] = makePair (cell.panL, cell.panR);
                    leavesCell[leavesCount++] = i;
                    drawSlot[drawCount++] = (std::uint8_t) lane;
                }
            }

            // Wire A's partials draw first, then wire B's; the lanes pair them A, B.
            for (int wire = 0; wire < 2; ++wire)
            {
                for (int partial = 0; partial < 3; ++partial)
                {
                    const int j = 2 * partial + wire;
                    const int lane = WindLanes<slots>::firstWire + j;
                    lanes.setFilter (lane, w.wireCoefs[j], w.wireStates[j]);
                    lanes.current[lane] = 1.0;
                    lanes.step[lane] = 0.0;
                    drawSlot[drawCount++] = (std::uint8_t) lane;
                }
            }

            // Spare leaves lanes hold zeros, so they stay silent.
            for (int lane = WindLanes<slots>::firstLeaves + leavesCount; lane < WindLanes<slots>::count; ++lane)
            {
                lanes.setFilter (lane, SvfCoefs { 0.0, 0.0, 0.0, 0.0 }, SvfState {});
                lanes.setRamp (lane, Ramp {});
            }

            if (cardioid)
            {
                airLow.load (w.airLowCoefs, w.airLowState[0], w.leavesLowCoefs, w.leavesLowState[0]);
            }
            else
            {
                airLow.load (w.airLowCoefs, w.airLowState[0], w.airLowCoefs, w.airLowState[1]);
                leavesLow.load (w.leavesLowCoefs, w.leavesLowState[0], w.leavesLowCoefs, w.leavesLowState[1]);
            }
        }

        void store (WindModel& w, bool cardioid) const noexcept
        {
            w.smoothedSpeed = smoothedSpeed;
            w.controlCountdown = controlCountdown;
            w.silent = silent;
            w.rngA = rng;
            w.capsuleRamp.current = capsuleCurrent;
            kivara::store (gain01, w.layerGain[0], w.layerGain[1]);
            kivara::store (gain23, w.layerGain[2], w.layerGain[3]);
            kivara::store (wireCurrent, w.wireRampA.current, w.wireRampB.current);

            // The cardioid's capsule runs on the left channel alone: the right one keeps its values.
            for (int j = 0; j < 4; ++j)
            {
                if (cardioid)
                    w.capsuleNoise[0][j] = first (noise[j]);
                else
                    kivara::store (noise[j], w.capsuleNoise[0][j], w.capsuleNoise[1][j]);
            }

            for (int j = 0; j < 2; ++j)
                kivara::store (high[j], w.capsuleHighState[0][j], w.capsuleHighState[1][j]);

            for (int i = 0; i < 6; ++i)
            {
                WindCell& cell = w.cells[i];
                lanes.getFilter (i, cell.airState);
                cell.airRamp.current = lanes.current[i];
            }

            for (int n = 0; n < leavesCount; ++n)
            {
                WindCell& cell = w.cells[leavesCell[n]];
                const int lane = WindLanes<slots>::firstLeaves + n;
                lanes.getFilter (lane, cell.leavesState);
                cell.leavesRamp.current = lanes.current[lane];
            }

            for (int j = 0; j < 6; ++j)
                lanes.getFilter (WindLanes<slots>::firstWire + j, w.wireStates[j]);

            if (cardioid)
            {
                airLow.store (w.airLowState[0], w.leavesLowState[0]);
            }
            else
            {
                airLow.store (w.airLowState[0], w.airLowState[1]);
                leavesLow.store (w.leavesLowState[0], w.leavesLowState[1]);
            }
        }
    };

    /** Renders n samples of a running or stopping wind; the listener mode is fixed for the run,
        and at most `slots` cells have leaves. Compiled into each vector width's function. */
    template <bool cardioid, int slots, bool wide>
    KIVARA_ALWAYS_INLINE void renderRunBody (WindModel& w, WindSample* out, double* speeds, int n)
    {
        WindBank<slots> b;
        b.load (w, cardioid);
        WindLanes<slots>& lanes = b.lanes;
        double gust = w.gustSpeed;
        const double targetSpeed = w.targetSpeed;
        const double speedCoef = w.speedCoef;
        const DoublePair gainCoef = splat (w.layerGainCoef);
        double capsuleSlowCoef = w.capsuleSlowCoef;
        double capsuleCoef = w.capsuleCoef;
        double capsuleHighCoef = w.capsuleHighCoef;
        // The samples whose draws are made, and the generator's state after each one's draws.
        int drawnStart = 0, drawnEnd = 0;
        std::uint32_t drawnStartState = b.rng;
        std::uint32_t stateAfter[WindModel::runLength + WindModel::spareDrawRecords];

        for (int i = 0; i < n; ++i)
        {
            WindSample& sample = out[i];
            b.smoothedSpeed += (targetSpeed - b.smoothedSpeed) * speedCoef;

            if (b.smoothedSpeed < 0.05 && targetSpeed == 0.0)
            {
                if (! b.silent)
                {
                    // Draws made for this sample and later ones go unused: the generator stays
                    // where the last rendered sample left it.
                    if (i < drawnEnd)
                    {
                        b.rng = i > drawnStart ? stateAfter[i - 1] : drawnStartState;
                        drawnEnd = i;
                    }

                    b.store (w, cardioid);
                    w.silence();
                    b.load (w, cardioid);
                    gust = w.gustSpeed;
                }

                sample.capsule = sample.lowPassed = sample.wireA = sample.wireB = splat (0.0);
                speeds[i] = gust;
                continue;
            }

            b.controlCountdown -= 1;
            b.silent = false;

            if (b.controlCountdown <= 0)
            {
                b.store (w, cardioid);
                w.updateControl();
                b.load (w, cardioid);
                gust = w.gustSpeed;
                capsuleSlowCoef = w.capsuleSlowCoef;
                capsuleCoef = w.capsuleCoef;
                capsuleHighCoef = w.capsuleHighCoef;
            }

            b.capsuleCurrent += b.capsuleStep;
            b.wireCurrent = b.wireCurrent + b.wireStep;
            b.gain01 = b.gain01 + (b.target01 - b.gain01) * gainCoef;
            b.gain23 = b.gain23 + (b.target23 - b.gain23) * gainCoef;

            // The draws of the samples up to the next control update (whose own draws come
            // between) are made together, in their fixed order per sample: the capsule's, then
            // each cell's air followed by its leaves, then wire A's three partials and wire B's.
            if (i >= drawnEnd)
            {
                drawnStart = i;
                drawnStartState = b.rng;
                drawnEnd = i + std::min (b.controlCountdown, n - i);
#if KIVARA_WIDE_VECTORS
                if (wide)
                    makeDrawsWide (b.rng, b.drawSlot, b.drawCount, w.noiseDraws + i, stateAfter + i, drawnEnd - i);
                else
#endif
                    makeDraws (b.rng, b.drawSlot, b.drawCount, w.noiseDraws + i, stateAfter + i, drawnEnd - i);
            }

            const double* const draws = w.noiseDraws[i];
            const double u0 = draws[b.capsuleSlot];
            const double u1 = cardioid ? u0 : draws[b.capsuleSlot + 1];

            // Capsule noise: a slow stage, then three low-pass stages; left and right side by
            // side, or the left alone for the cardioid, which copies it.
            const DoublePair u = makePair (u0, u1);
            const DoublePair coef = splat (capsuleCoef);
            b.noise[0] = b.noise[0] + (u - b.noise[0]) * splat (capsuleSlowCoef);
            b.noise[1] = b.noise[1] + (splat (0.25) * u + b.noise[0] - b.noise[1]) * coef;
            b.noise[2] = b.noise[2] + (b.noise[1] - b.noise[2]) * coef;
            b.noise[3] = b.noise[3] + (b.noise[2] - b.noise[3]) * coef;
            const DoublePair capsule = cardioid ? splat (first (b.noise[3])) : b.noise[3];

            lanes.tick (draws);

            // The air and leaves panned in table order, each cell into left and right.
            DoublePair airSum = splat (0.0);
            const DoublePair airGain = splat (second (b.gain01));

            for (int c = 0; c < 6; ++c)
                airSum = airSum + splat (lanes.out[c]) * b.airPan[c] * airGain;

            DoublePair leavesSum = splat (0.0);
            const DoublePair leavesGain = splat (first (b.gain23));

            for (int m = 0; m < slots; ++m)
                if (m < b.leavesCount)
                    leavesSum = leavesSum + splat (lanes.out[WindLanes<slots>::firstLeaves + m]) * leavesGain * b.leavesPan[m];

            // Low-passes of the panned sums: per channel, or only the left one for the cardioid.
            DoublePair lowPassed;

            if (cardioid)
            {
                const DoublePair lp = b.airLow.low (makePair (first (airSum), first (leavesSum)));
                lowPassed = splat (first (lp) + second (lp));
            }
            else
            {
                const DoublePair airLow = b.airLow.low (airSum);
                const DoublePair leavesLow = b.leavesLow.low (leavesSum);
                lowPassed = airLow + leavesLow;
            }

            // Wires: partials 1, 2 and 3 of wire A and wire B side by side, wire A first.
            const double* partials = lanes.out + WindLanes<slots>::firstWire;
            const DoublePair partial1 = loadPair (partials);
            const DoublePair partial2 = loadPair (partials + 2);
            const DoublePair partial3 = loadPair (partials + 4);
            const DoublePair wires = (partial1 + splat (secondHarmonic) * partial2 + splat (thirdHarmonic) * partial3)
                                     * b.wireCurrent * splat (second (b.gain23));
            const DoublePair wireA = splat (first (wires));
            const DoublePair wireB = splat (second (wires));

            // Capsule: two 20 Hz high-pass stages on both channels; finishSample clips it.
            const DoublePair highCoef = splat (capsuleHighCoef);
            const DoublePair x = capsule * splat (b.capsuleCurrent) * splat (first (b.gain01));
            const DoublePair r1 = x - b.high[0];
            b.high[0] = b.high[0] + r1 * highCoef;
            const DoublePair r2 = r1 - b.high[1];
            b.high[1] = b.high[1] + r2 * highCoef;

            // Head: wire A leans left and wire B right; the cardioid hears both alike.
            const DoublePair weightA = cardioid ? splat (0.7) : makePair (0.8, 0.6);
            const DoublePair weightB = cardioid ? splat (0.7) : makePair (0.6, 0.8);
            sample.capsule = r2;
            sample.lowPassed = lowPassed;
            sample.wireA = weightA * wireA;
            sample.wireB = weightB * wireB;
            speeds[i] = gust;
        }

        b.store (w, cardioid);
    }

    template <bool cardioid, int slots>
    void renderRun (WindModel& w, WindSample* out, double* speeds, int n)
    {
        renderRunBody<cardioid, slots, false> (w, out, speeds, n);
    }

#if KIVARA_WIDE_VECTORS
    // The same render for AVX2: the resonator lanes run four to an instruction.
    template <bool cardioid, int slots>
    KIVARA_TARGET_WIDE void renderRunWide (WindModel& w, WindSample* out, double* speeds, int n)
    {
        renderRunBody<cardioid, slots, true> (w, out, speeds, n);
    }
#else
    template <bool cardioid, int slots>
    void renderRunWide (WindModel& w, WindSample* out, double* speeds, int n)
    {
        renderRun<cardioid, slots> (w, out, speeds, n);
    }
#endif

    /** Cells with leaves; the table gives three. */
    int leavesCells (const WindModel& w)
    {
        int count = 0;

        for (const auto& cell : w.cells)
            count += cell.hasLeaves ? 1 : 0;

        return count;
    }
}

void WindModel::process (double& left, double& right)
{
    WindSample sample;

    if (! renderSample (sample))
        return;

    const DoublePair out = finishSample (sample);
    left += first (out);
    right += second (out);
}

bool WindModel::renderSample (WindSample& sample)
{
    double speed;
    renderChunk (&sample, &speed, 1);
    return ! silent;
}

void WindModel::renderChunk (WindSample* samples, double* speeds, int n)
{
    // Four leaves lanes cover the table's three; more only if the cells were changed by hand.
    const bool fourLeaves = leavesCells (*this) <= 4;
    const bool wide = wideVectorsInUse();
    using Render = void (*) (WindModel&, WindSample*, double*, int);
    const Render renders[2][2][2] {
        { { renderRun<false, 6>, renderRun<true, 6> }, { renderRun<false, 4>, renderRun<true, 4> } },
        { { renderRunWide<false, 6>, renderRunWide<true, 6> }, { renderRunWide<false, 4>, renderRunWide<true, 4> } },
    };
    const Render render = renders[wide ? 1 : 0][fourLeaves ? 1 : 0][listenerCardioid ? 1 : 0];

    for (int start = 0; start < n; start += runLength)
        render (*this, samples + start, speeds + start, std::min (runLength, n - start));
}

void WindModel::clearAudioState()
{
    capsuleRamp = Ramp {};
    wireRampA = Ramp {};
    wireRampB = Ramp {};

    for (auto& channel : capsuleNoise)
        std::fill (std::begin (channel), std::end (channel), 0.0);

    for (int ch = 0; ch < 2; ++ch)
    {
        airLowState[ch] = SvfState {};
        leavesLowState[ch] = SvfState {};
    }

    for (auto& state : wireStates)
        state = SvfState {};

    for (auto& channel : capsuleHighState)
        std::fill (std::begin (channel), std::end (channel), 0.0);
}

void WindModel::reset()
{
    rngA = 22222;
    rngB = 11111;
    smoothedSpeed = 0.0;
    controlCountdown = 0;
    std::fill (std::begin (bands), std::end (bands), 0.0);
    gustFactor = 0.0;
    gustFactor2 = 0.0;
    firstModeUpdate = true;
    firstUpdate = true;
    clearAudioState();

    for (auto& cell : cells)
        cell = WindCell {};

    updatePanning();

    std::fill (std::begin (gustHistory), std::end (gustHistory), 0.0);
    historyCount = 0;
    historyWrite = 0;
    wander = 0.0;
    dirCos = std::cos (windDirection);
    dirSin = std::sin (windDirection);

    // The gains restart at the last block's targets, so the first block does not glide up from 0.
    for (int i = 0; i < 4; ++i)
        layerGain[i] = layerTarget[i];
}

void WindModel::silence()
{
    silent = true;
    controlCountdown = 0;
    clearAudioState();

    gustSpeed = 0.0;

    for (auto& cell : cells)
    {
        cell.airRamp = Ramp {};
        cell.leavesRamp = Ramp {};
        cell.airState = SvfState {};
        cell.leavesState = SvfState {};
        cell.localSpeed = 0.0;
    }

    firstUpdate = true;
}

void WindModel::updatePanning()
{
    for (int i = 0; i < 6; ++i)
    {
        const WindCellRow& row = windCellTable[i];
        WindCell& cell = cells[i];

        if (listenerCardioid)
        {
            cell.panL = 0.7071;
            cell.panR = 0.7071;
        }
        else
        {
            // Equal-power pan: straight ahead or behind is centred, +pi/2 is hard right.
            const double theta = (std::sin (row.azimuth) + 1.0) * pi / 4.0;
            cell.panL = std::cos (theta);
            cell.panR = std::sin (theta);
        }

        cell.hasLeaves = row.hasLeaves;
    }
}

} // namespace kivara
