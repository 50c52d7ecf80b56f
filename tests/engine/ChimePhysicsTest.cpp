// The chain step: bit-exact against a literal reading of the formulas, rest, flutter threshold,
// clapper contact, non-finite guards, the 5x5 solver, determinism and a pinned checksum.

#include "ChimeModel.h"
#include "ChimeTestSupport.h"
#include "EngineTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

namespace kivara
{
namespace
{

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Reinterprets a double's bytes as an integer, so comparisons tell +0 from -0 and two NaNs with
// the same payload compare equal.
std::uint64_t bitsOf (double value)
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    return bits;
}

// Returns the generator state after the given number of xorshift32 draws; tests compare it with a
// model's rng to count how many draws a run made.
std::uint32_t advanceDraws (std::uint32_t state, int draws)
{
    for (int i = 0; i < draws; ++i)
        xorshift32 (state);

    return state;
}

/** Every field of the chime as raw bits, so that a comparison sees the last bit (and -0). */
std::vector<std::uint64_t> stateBits (const ChimeModel& chime)
{
    // Both models fill the same fixed layout (modes, then links, then scalars, then counters), so
    // comparing the two vectors compares field by field.
    std::vector<std::uint64_t> bits;

    for (const auto& mode : chime.modes)
        for (double v : { mode.x, mode.y, mode.c, mode.s })
            bits.push_back (bitsOf (v));

    for (int k = 0; k < 5; ++k)
    {
        bits.push_back (bitsOf (chime.linkAngle[k]));
        bits.push_back (bitsOf (chime.linkRate[k]));
    }

    for (double v : { chime.dt, chime.twistAngle, chime.twistRate, chime.twistNoise1, chime.twistNoise2,
                      chime.flutterPhase, chime.bellGain })
        bits.push_back (bitsOf (v));

    // Integer fields are widened to int64 and then reinterpreted as bits, so negative countdowns
    // keep distinct patterns.
    for (std::int64_t v : { (std::int64_t) chime.physicsPeriod, (std::int64_t) chime.physicsCountdown,
                            (std::int64_t) chime.flushCountdown, (std::int64_t) chime.knockCount,
                            (std::int64_t) chime.rng })
        bits.push_back ((std::uint64_t) v);

    return bits;
}

// ---- a literal reading of the step: every sine and cosine taken where the formula names it ----

void literalAddPointForce (const ChimeModel& m, double (&Q)[5], int n, double a, double Fx, double Fy)
{
    // Adds the virtual work of a force at fraction a along link n: every link up to n moves the
    // point by its full length, and link n only by a. The (cos, sin) direction here matches the
    // velocity sum in literalStep.
    for (int j = 0; j <= n; ++j)
    {
        const double f = j == n ? a : 1.0;
        Q[j] += chimeLinkLengths[j] * f * (Fx * std::cos (m.linkAngle[j]) + Fy * std::sin (m.linkAngle[j]));
    }
}

// Gaussian elimination with partial pivoting and back substitution. The matrix and right side are
// overwritten in place. A pivot of magnitude below 1e-30 makes every x zero.
void literalSolve (double (&A)[5][5], double (&b)[5], double (&x)[5])
{
    for (int i = 0; i < 5; ++i)
    {
        int p = i;

        // A strict comparison, so among equal magnitudes the upper row stays the pivot.
        for (int r = i + 1; r < 5; ++r)
            if (std::abs (A[r][i]) > std::abs (A[p][i]))
                p = r;

        // A NaN pivot fails this comparison and is not treated as tiny, so NaN flows on into x.
        if (std::abs (A[p][i]) < 1e-30)
        {
            for (int k = 0; k < 5; ++k)
                x[k] = 0.0;

            return;
        }

        if (p != i)
        {
            for (int c = 0; c < 5; ++c)
                std::swap (A[p][c], A[i][c]);

            std::swap (b[p], b[i]);
        }

        for (int r = i + 1; r < 5; ++r)
        {
            const double f = A[r][i] / A[i][i];

            // Starting at column i leaves the entries below the diagonal unreduced; back
            // substitution never reads them.
            for (int c = i; c < 5; ++c)
                A[r][c] = A[r][c] - f * A[i][c];

            b[r] = b[r] - f * b[i];
        }
    }

    for (int r = 4; r >= 0; --r)
    {
        double s = b[r];

        for (int c = r + 1; c < 5; ++c)
            s = s - A[r][c] * x[c];

        x[r] = s / A[r][r];
    }
}

void literalTwist (ChimeModel& m, double U, double N)
{
    const double psi = m.twistAngle, omega = m.twistRate;
    // Folds the twist angle into [-pi/2, pi/2] around the nearest multiple of pi. For example, psi
    // = 2.0 gives r = 2.0 - pi = -1.1416.
    const double r = std::remainder (psi, 3.141592653589793);
    // Smoothing factor for the twist noise. The cutoff has a floor of 0.2, so still air (U = 0)
    // still filters the noise.
    const double a = 1.0 - std::exp (-6.283185307179586 * std::max (0.2, 2.5 * U) * m.dt);
    // Exactly one draw per step, which the rest and contact tests count.
    const double u = (double) xorshift32 (m.rng) * 2.3283064365386963e-10;
    // Two cascaded one-pole stages: the first smooths uniform noise in [-1, 1) scaled by sqrt(3 /
    // a), and the second smooths the first.
    m.twistNoise1 = m.twistNoise1 + (std::sqrt (3.0 / a) * (2.0 * u - 1.0) - m.twistNoise1) * a;
    m.twistNoise2 = m.twistNoise2 + (m.twistNoise1 - m.twistNoise2) * a;
    const double halfPi = 3.141592653589793 / 2.0;
    // Five torque terms: noise scaled by N over |cos psi| (floored at 0.2), a pull signed against
    // r that grows with |r| and N, a linear term in psi, a quadratic drag in omega, and linear
    // damping. With r = -1.1416, the second term's weight is 1.1416 / 1.5708 = 0.727 with sign +1.
    const double torque = N * 0.05 / std::max (0.2, std::abs (std::cos (psi))) * 0.06 * m.twistNoise2 * 0.5
                        + (1.0 - (halfPi - std::abs (r)) / halfPi) * 0.015 * (r > 0.0 ? -1.0 : 1.0) * N
                        + -6.81769239060285e-05 * psi
                        + -(((0.06 * 0.06) * 0.06) * 0.06) * 0.441 * 0.015625 * omega * std::abs (omega)
                        + -0.04 * std::sqrt (5.89048622548086e-11) * omega;
    // The rate is updated first and the angle then uses the new rate (semi-implicit Euler).
    m.twistRate = omega + torque / 8.639999999999998e-07 * m.dt;

    // A non-finite rate is reset to zero, so the angle keeps its old value for this step.
    if (std::isinf (m.twistRate) || std::isnan (m.twistRate))
        m.twistRate = 0.0;

    m.twistAngle = psi + m.twistRate * m.dt;
}

void literalStep (ChimeModel& m, double U)
{
    // Reference step, in order: link-end velocities, aerodynamic forces, mass matrix and right
    // side, damping and coupling, solve, integrate, twist, then clapper contact.
    const double* l = chimeLinkLengths;
    const double* th = m.linkAngle;
    const double* om = m.linkRate;

    double vx[4], vy[4];
    double px = 0.0, py = 0.0;

    // vx[k], vy[k] hold the velocity of the end of link k. Only four are needed, because link 4's
    // midpoint builds on the end of link 3.
    for (int k = 0; k < 4; ++k)
    {
        vx[k] = px + l[k] * om[k] * std::cos (th[k]);
        vy[k] = py + l[k] * om[k] * std::sin (th[k]);
        px = vx[k];
        py = vy[k];
    }

    double Q[5] {};
    {
        // Quadratic drag from the relative wind acts at the end of link 0 (a = 1).
        const double wx = U - vx[0], wy = -vy[0];
        const double w = std::sqrt (wx * wx + wy * wy);
        literalAddPointForce (m, Q, 0, 1.0, 0.00153125 * w * wx, 0.00153125 * w * wy);
    }

    double amp = 0.0, fric = 0.05;

    // Flutter starts strictly above 2.72. At or below it, amp = 0 and the phase is neither
    // advanced nor able to change the force.
    if (U > 2.72)
    {
        const double h = std::tanh ((U - 2.72) / 1.5);
        m.flutterPhase = std::fmod (U * 5.215043804959056 * m.dt + m.flutterPhase, 6.283185307179586);
        amp = 0.3 * h;
        fric = 0.1 * h + 0.05;
    }

    const double cpsi = std::cos (m.twistAngle);
    double N = 0.0;

    // Links 3 and 4 take the load at their midpoints. The relative wind is split into normal and
    // tangential parts.
    for (int i = 3; i <= 4; ++i)
    {
        const double vmx = vx[i - 1] + (l[i] / 2.0) * om[i] * std::cos (th[i]);
        const double vmy = vy[i - 1] + (l[i] / 2.0) * om[i] * std::sin (th[i]);
        const double wx = U - vmx, wy = -vmy;
        const double q = 0.0055125 * std::sqrt (wx * wx + wy * wy);
        const double wn = wx * std::cos (th[i]) + wy * std::sin (th[i]);
        const double wt = wx * std::sin (th[i]) - wy * std::cos (th[i]);
        const double Pn = 1.2 * q;
        // N sums the absolute normal loads and drives the twist noise and pull.
        N = N + std::abs (Pn * wn * cpsi);
        // The two links flutter a quarter turn apart. The normal force scales with cos²(twist), so
        // a card turned edge-on takes no normal load.
        const double Fn = (1.0 + amp * std::sin (m.flutterPhase - (i - 3) * 3.141592653589793 / 2.0)) * Pn * wn * (cpsi * cpsi);
        const double Ft = q * fric * wt;
        literalAddPointForce (m, Q, i, 0.5,
                              Fn * std::cos (th[i]) + Ft * std::sin (th[i]),
                              Fn * std::sin (th[i]) - Ft * std::cos (th[i]));
    }

    double A[5][5], b[5];

    for (int i = 0; i < 5; ++i)
    {
        double sum = 0.0;

        for (int j = 0; j < 5; ++j)
        {
            // Entries for (i, j) and (j, i) share mu and differ only in the sign of the sine's
            // argument; a separate test checks the library's parity on this.
            const double mu = l[i] * l[j] * outwardMass[std::max (i, j)];
            A[i][j] = mu * std::cos (th[i] - th[j]);
            sum = sum + mu * std::sin (th[i] - th[j]) * (om[j] * om[j]);
        }

        // Generalized forces minus gravity minus the velocity-squared coupling terms.
        b[i] = Q[i] - 9.81 * l[i] * outwardMass[i] * std::sin (th[i]) - sum;
    }

    const double D[5] { 3.6431999999999997e-07, 2.2400000000000002e-07, 1.9071999999999998e-07,
                        1.9439999999999995e-06, 1.62e-06 };
    const double gOverL[5] { 327.00000000000006, 196.2, 245.25, 65.4, 65.4 };

    // Damping acts on each link's rate relative to the link above it (link 0 relative to a fixed
    // support), with equal and opposite reactions.
    for (int k = 0; k < 5; ++k)
    {
        const double c = D[k] * std::sqrt (gOverL[k]);
        const double delta = om[k] - (k == 0 ? 0.0 : om[k - 1]);
        b[k] = b[k] - c * delta;

        if (k >= 1)
            b[k - 1] = b[k - 1] + c * delta;
    }

    // An angular spring between links 3 and 4, applied equal and opposite.
    const double B = 0.0015922254616132165 * (th[4] - th[3]);
    b[3] = b[3] + B;
    b[4] = b[4] - B;

    double alpha[5];
    literalSolve (A, b, alpha);

    for (int k = 0; k < 5; ++k)
    {
        m.linkRate[k] = m.linkRate[k] + alpha[k] * m.dt;

        if (std::isinf (m.linkRate[k]) || std::isnan (m.linkRate[k]))
            m.linkRate[k] = 0.0;

        // Each angle uses its freshly updated rate. A rate reset to zero leaves its angle
        // unchanged.
        m.linkAngle[k] = m.linkAngle[k] + m.linkRate[k] * m.dt;
    }

    // The twist uses N from this step's pre-integration velocities.
    literalTwist (m, U, N);

    const double d = m.linkAngle[1] - m.linkAngle[0];

    // The clapper (link 1) may sit at most 0.62 rad from the bell (link 0). Exactly 0.62 is not
    // clamped.
    if (std::abs (d) > 0.62)
    {
        const double sigma = d > 0.0 ? 1.0 : -1.0;
        m.linkAngle[1] = m.linkAngle[0] + 0.62 * sigma;
        const double rel = (m.linkRate[1] - m.linkRate[0]) * sigma;

        // Only a clapper still moving outward bounces. A zero or inward relative rate keeps its
        // rate.
        if (rel > 0.0)
        {
            // Reflects the relative rate with factor 0.9. For bell 0.5 and clapper 20.0: rel =
            // 19.5, so the new rate is 0.5 - 17.55 = -17.05 and v = 0.975.
            m.linkRate[1] = m.linkRate[0] - 0.9 * (m.linkRate[1] - m.linkRate[0]);
            const double v = 0.05 * rel;

            // Impacts of 0.03 or less do not strike and lock the clapper to the bell's rate. For
            // bell 0.25 and clapper 0.85: v = 0.03, so the clapper rate becomes 0.25.
            if (v > 0.03)
                m.strike (v);
            else
                m.linkRate[1] = m.linkRate[0];
        }
    }
}

TEST (ChimeStep, MatchesTheLiteralFormulasBitForBit)
{
    ChimeModel fast, literal;
    fast.prepare (48000.0);
    literal.prepare (48000.0);
    // Both models share one wind sequence, since each step gets the same U.
    std::uint32_t windState = 4242;

    // A gusty minute of swinging, knocking and fluttering.
    for (long n = 0; n < 6000L * 60; ++n)
    {
        // Step n is read as time n / 6000 s, so this loop covers sixty seconds of wind.
        const double U = test::gustyWind (windState, n, 6000.0);
        fast.stepPhysics (U);
        literalStep (literal, U);
        ASSERT_EQ (stateBits (fast), stateBits (literal)) << "step " << n;
    }

    // Ensures the contact and strike paths were exercised many times.
    ASSERT_GT (fast.knockCount, 100);

    // Wild states far from any swing the wind makes: large angles, fast rates, turned card.
    std::uint32_t r = 31337;
    // Uniform value in [lo, hi) from a 32-bit draw.
    auto uniform = [&r] (double lo, double hi) { return lo + (hi - lo) * ((double) xorshift32 (r) * 2.3283064365386963e-10); };

    // Twist angles on and around the turns where the card's orientation wraps.
    const double pi = 3.141592653589793;
    // nextafter toward ±2.0 gives the neighbouring double just outside ±pi/2, where the
    // remainder's sign flips.
    const double edgeTwists[] { pi / 2.0, -pi / 2.0, std::nextafter (pi / 2.0, 2.0), std::nextafter (-pi / 2.0, -2.0),
                                pi, -pi, 1.5 * pi, 2.5 * pi, -2.5 * pi, 0.0, -0.0 };
    constexpr int edgeCount = (int) (sizeof (edgeTwists) / sizeof (edgeTwists[0]));

    for (int trial = 0; trial < 20000; ++trial)
    {
        for (int k = 0; k < 5; ++k)
        {
            fast.linkAngle[k] = uniform (-4.0, 4.0);
            fast.linkRate[k] = uniform (-60.0, 60.0);
        }

        // The first trials take the edge twists in order; later trials draw random twists.
        fast.twistAngle = trial < edgeCount ? edgeTwists[trial] : uniform (-20.0, 20.0);
        fast.twistRate = uniform (-30.0, 30.0);
        fast.flutterPhase = uniform (0.0, 6.28);
        // Copies the whole model, generator and noise states included, so both sides start each
        // trial identical.
        literal = fast;
        // Every third trial is still air.
        const double U = trial % 3 == 0 ? 0.0 : uniform (0.0, 30.0);

        fast.stepPhysics (U);
        literalStep (literal, U);
        ASSERT_EQ (stateBits (fast), stateBits (literal)) << "trial " << trial;
    }
}

TEST (ChimeStep, LibraryCosIsEvenAndSinIsOdd)
{
    // The step shares the matrix's mirrored entries on this property, bit for bit.
    std::uint32_t r = 2718;

    for (int n = 0; n < 200000; ++n)
    {
        const double a = ((double) xorshift32 (r) * 2.3283064365386963e-10 - 0.5) * 16.0;
        const double b = ((double) xorshift32 (r) * 2.3283064365386963e-10 - 0.5) * 16.0;
        const double d = a - b;
        // Subtraction rounds symmetrically, so b - a is exactly -(a - b). This makes the cos and
        // sin checks compare values at the same argument.
        ASSERT_EQ (b - a, -d);
        ASSERT_EQ (bitsOf (std::cos (b - a)), bitsOf (std::cos (d))) << d;
        ASSERT_EQ (bitsOf (std::sin (b - a)), bitsOf (-std::sin (d))) << d;
    }

    // sin(0) must be +0, not -0, for rest to stay bit-identical with zero.
    EXPECT_EQ (bitsOf (std::sin (0.0)), bitsOf (0.0));
    EXPECT_EQ (std::cos (0.0), 1.0);
}

TEST (ChimeStep, StillAirLeavesTheChainExactlyAtRest)
{
    ChimeModel chime;
    chime.prepare (48000.0);

    for (int n = 0; n < 6000; ++n)
        chime.stepPhysics (0.0);

    for (int k = 0; k < 5; ++k)
    {
        EXPECT_EQ (chime.linkAngle[k], 0.0);
        EXPECT_EQ (chime.linkRate[k], 0.0);
    }

    EXPECT_EQ (chime.twistAngle, 0.0);
    EXPECT_EQ (chime.twistRate, 0.0);
    EXPECT_EQ (chime.flutterPhase, 0.0);
    EXPECT_EQ (chime.knockCount, 0);
    // prepare leaves rng at 77777.
    EXPECT_EQ (chime.rng, advanceDraws (77777u, 6000));  // the twist noise draws once per step
    // The noise keeps running at rest, yet every torque term carries a factor of N, psi or omega,
    // all zero here.
    EXPECT_NE (chime.twistNoise2, 0.0);
}

TEST (ChimeStep, BellDragActsBelowTheFlutterThreshold)
{
    ChimeModel chime;
    chime.prepare (48000.0);

    for (int n = 0; n < 600; ++n)
        chime.stepPhysics (1.0);

    // At 1 m/s only bell drag acts, and it pushes link 0 to a positive angle.
    EXPECT_GT (chime.linkAngle[0], 0.0);  // pushed downwind
    EXPECT_EQ (chime.flutterPhase, 0.0);
}

struct FlutterCase
{
    double U;
    bool flutters;
};

class ChimeFlutterTest : public testing::TestWithParam<FlutterCase> {};

TEST_P (ChimeFlutterTest, FlutterStartsStrictlyAbove272)
{
    const auto& c = GetParam();
    ChimeModel a, b;
    a.prepare (48000.0);
    b.prepare (48000.0);
    // Two different starting phases reveal whether the phase is advanced and whether it reaches
    // the chain.
    a.flutterPhase = 1.0;
    b.flutterPhase = 2.5;

    a.stepPhysics (c.U);
    b.stepPhysics (c.U);

    EXPECT_EQ (a.flutterPhase != 1.0, c.flutters);

    if (! c.flutters)
    {
        // No flutter: the phase is unused, so two phases give the same chain.
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ (bitsOf (a.linkRate[k]), bitsOf (b.linkRate[k]));
    }
}

// 2.72 itself does not flutter; its next double up does.
INSTANTIATE_TEST_SUITE_P (Speeds, ChimeFlutterTest, testing::Values (
    FlutterCase { 0.0, false }, FlutterCase { 2.0, false }, FlutterCase { 2.72, false },
    FlutterCase { std::nextafter (2.72, 3.0), true }, FlutterCase { 6.0, true }));

TEST (ChimeStep, FlutterPhaseStaysWithinOneTurn)
{
    ChimeModel chime;
    // prepare(8000.0) is the lowest rate these tests prepare at, and 35 m/s is far above the
    // flutter threshold.
    chime.prepare (8000.0);  // the longest step, the largest phase increment

    for (int n = 0; n < 20000; ++n)
    {
        chime.stepPhysics (35.0);
        ASSERT_GE (chime.flutterPhase, 0.0);
        // fmod of a positive sum by 2π keeps the phase in [0, 2π).
        ASSERT_LT (chime.flutterPhase, 6.283185307179586);
    }
}

// ---- clapper contact ----

struct ContactCase
{
    const char* name;
    double bellAngle, clapperAngle, bellRate, clapperRate;
    double expectedClapperAngle, expectedClapperRate;
    int strikes;
};

class ChimeContactTest : public testing::TestWithParam<ContactCase> {};

TEST_P (ChimeContactTest, StopsBouncesAndStrikesAtTheLimit)
{
    const auto& c = GetParam();
    SCOPED_TRACE (c.name);
    ChimeModel chime;
    chime.prepare (48000.0);
    // A zero step leaves angles and rates as set here, so the contact sees exactly them.
    chime.dt = 0.0;
    // Bell and clapper only; the other links stay at the rest values prepare gave them.
    chime.linkAngle[0] = c.bellAngle;
    chime.linkAngle[1] = c.clapperAngle;
    chime.linkRate[0] = c.bellRate;
    chime.linkRate[1] = c.clapperRate;

    chime.stepPhysics (0.0);

    EXPECT_EQ (chime.linkAngle[0], c.bellAngle);
    EXPECT_EQ (chime.linkRate[0], c.bellRate);
    EXPECT_EQ (chime.linkAngle[1], c.expectedClapperAngle);
    EXPECT_DOUBLE_EQ (chime.linkRate[1], c.expectedClapperRate);
    EXPECT_EQ (chime.knockCount, c.strikes);
    // One draw for the twist noise, plus one more per strike.
    EXPECT_EQ (chime.rng, advanceDraws (77777u, 1 + c.strikes));  // a strike draws once more
    // A strike is seen as a nonzero y in the third mode.
    EXPECT_EQ (chime.modes[2].y != 0.0, c.strikes > 0);
}

// The smallest double above 0.62.
const double justBeyond = std::nextafter (0.62, 1.0);
// Gives a relative rate just above 0.6, so v lands just above 0.03.
const double justFaster = 0.25 + std::nextafter (0.6, 1.0);

INSTANTIATE_TEST_SUITE_P (Cases, ChimeContactTest, testing::Values (
    ContactCase { "exactly at the limit", 0.0, 0.62, 0.0, 5.0, 0.62, 5.0, 0 },
    ContactCase { "just beyond, at rest", 0.0, justBeyond, 0.0, 0.0, 0.62, 0.0, 0 },
    ContactCase { "beyond, moving back", 0.0, 0.7, 0.0, -1.0, 0.62, -1.0, 0 },
    ContactCase { "beyond, same rate", 0.1, 0.8, 2.0, 2.0, 0.1 + 0.62, 2.0, 0 },
    ContactCase { "impact of exactly 0.03 m/s", 0.0, 0.7, 0.25, 0.85, 0.62, 0.25, 0 },
    ContactCase { "impact of exactly 0.03 m/s, other side", 0.0, -0.7, 0.5, -0.1, -0.62, 0.5, 0 },
    ContactCase { "impact just above 0.03 m/s", 0.0, 0.7, 0.25, justFaster, 0.62, 0.25 - 0.9 * (justFaster - 0.25), 1 },
    ContactCase { "hard impact downwind", 0.0, 0.9, 0.5, 20.0, 0.62, 0.5 - 0.9 * 19.5, 1 },
    ContactCase { "hard impact upwind", 0.2, -0.5, 1.0, -10.0, 0.2 - 0.62, 10.9, 1 }));

TEST (ChimeContact, ExactImpactSpeedsOfTheCases)
{
    // The table's boundary impacts really are 0.03 m/s and just above it.
    EXPECT_EQ (0.05 * ((0.85 - 0.25) * 1.0), 0.03);
    // Other-side case: rel = (-0.1 - 0.5) · -1 = 0.6, again exactly 0.03.
    EXPECT_EQ (0.05 * ((-0.1 - 0.5) * -1.0), 0.03);
    EXPECT_GT (0.05 * ((justFaster - 0.25) * 1.0), 0.03);
}

// ---- non-finite rates ----

class ChimeNonFiniteRateTest : public testing::TestWithParam<std::tuple<int, double>> {};

TEST_P (ChimeNonFiniteRateTest, StopsEveryLinkForTheStep)
{
    // Runs over 15 cases: each link with NaN, +inf and -inf.
    const auto [link, value] = GetParam();
    ChimeModel chime;
    chime.prepare (48000.0);
    const double angles[5] { 0.1, 0.3, -0.2, 0.4, 0.35 };
    const double rates[5] { 0.5, -1.0, 2.0, 0.7, -0.3 };

    for (int k = 0; k < 5; ++k)
    {
        chime.linkAngle[k] = angles[k];
        chime.linkRate[k] = rates[k];
    }

    chime.twistAngle = 0.2;
    // One non-finite rate feeds the velocity-squared terms and the damping, so the solve gives
    // non-finite accelerations for every link.
    chime.linkRate[link] = value;

    chime.stepPhysics (5.0);

    for (int k = 0; k < 5; ++k)
    {
        EXPECT_EQ (chime.linkRate[k], 0.0) << k;
        EXPECT_EQ (chime.linkAngle[k], angles[k]) << k;
    }

    // N is non-finite too, so the twist rate is reset and the angle held.
    EXPECT_EQ (chime.twistAngle, 0.2);  // the card's load is not finite either
    EXPECT_EQ (chime.twistRate, 0.0);

    // The next step runs normally again.
    chime.stepPhysics (5.0);

    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE (std::isfinite (chime.linkRate[k]));

    // With the rates back at zero, the wind again drives the bell.
    EXPECT_NE (chime.linkRate[0], 0.0);
}

INSTANTIATE_TEST_SUITE_P (Cases, ChimeNonFiniteRateTest,
                          testing::Combine (testing::Range (0, 5), testing::Values (nan, inf, -inf)));

// ---- the 5x5 solver ----

void fillIdentityLike (double (&A)[25])
{
    // Four times the identity, flat in row-major order.
    for (int i = 0; i < 25; ++i)
        A[i] = 0.0;

    for (int i = 0; i < 5; ++i)
        A[i * 5 + i] = 4.0;
}

struct PivotCase
{
    double column0[5];
    int pivotRow;
};

class SolveLinear5PivotTest : public testing::TestWithParam<PivotCase> {};

TEST_P (SolveLinear5PivotTest, LargestMagnitudeWinsAndTiesKeepTheUpperRow)
{
    const auto& c = GetParam();
    double A[25];
    fillIdentityLike (A);

    for (int r = 0; r < 5; ++r)
        A[r * 5] = c.column0[r];

    // Makes each row's last column unique, so the row found in position 0 can be identified.
    for (int r = 0; r < 5; ++r)
        A[r * 5 + 4] += 0.25 * r;  // tells the rows apart

    double b[5] { 10.0, 11.0, 12.0, 13.0, 14.0 };
    const double original[25] = { A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12],
                                  A[13], A[14], A[15], A[16], A[17], A[18], A[19], A[20], A[21], A[22], A[23], A[24] };
    double x[5];
    solveLinear5 (A, b, x);

    // The first pivot row ends up as row 0, unreduced.
    for (int col = 0; col < 5; ++col)
        EXPECT_EQ (A[col], original[c.pivotRow * 5 + col]) << col;

    // b[r] starts as 10 + r, and row 0 is never reduced, so b[0] names the pivot row.
    EXPECT_EQ (b[0], 10.0 + c.pivotRow);

    // And the answer solves the system.
    for (int r = 0; r < 5; ++r)
    {
        double sum = 0.0;

        for (int col = 0; col < 5; ++col)
            sum += original[r * 5 + col] * x[col];

        EXPECT_NEAR (sum, 10.0 + r, 1e-12);
    }
}

// The first case is all ties and keeps row 0. In the second, row 1 wins the tie with row 3. In the
// fourth, |-5| beats 3.
INSTANTIATE_TEST_SUITE_P (Columns, SolveLinear5PivotTest, testing::Values (
    PivotCase { { 4.0, -4.0, 4.0, -4.0, 4.0 }, 0 },
    PivotCase { { 1.0, 6.0, -6.0, 6.0, 0.0 }, 1 },
    PivotCase { { 0.5, 0.5, -7.0, 7.0, 7.0 }, 2 },
    PivotCase { { 0.5, 1.0, 2.0, 3.0, -5.0 }, 4 }));

struct SingularCase
{
    const char* name;
    double A[25];
};

class SolveLinear5SingularTest : public testing::TestWithParam<SingularCase> {};

TEST_P (SolveLinear5SingularTest, TinyPivotGivesZeros)
{
    const auto& c = GetParam();
    SCOPED_TRACE (c.name);
    double A[25];
    std::copy (c.A, c.A + 25, A);
    double b[5] { 1.0, 2.0, 3.0, 4.0, 5.0 };
    // Preset to 7.0 to show that every entry is overwritten with +0, not left or made -0.
    double x[5] { 7.0, 7.0, 7.0, 7.0, 7.0 };

    solveLinear5 (A, b, x);

    for (double value : x)
        EXPECT_EQ (bitsOf (value), bitsOf (0.0));
}

INSTANTIATE_TEST_SUITE_P (Matrices, SolveLinear5SingularTest, testing::Values (
    SingularCase { "first column zero",
                   { 0, 1, 2, 3, 4,  0, 5, 1, 2, 3,  0, 1, 6, 1, 2,  0, 2, 1, 7, 1,  0, 1, 2, 1, 8 } },
    SingularCase { "last row repeats the one above (last pivot exactly 0)",
                   { 2, 1, 0, 0, 1,  1, 3, 1, 0, 0,  0, 1, 4, 1, 0,  0, 0, 1, 5, 1,  0, 0, 1, 5, 1 } },
    SingularCase { "last pivot 1e-31",
                   { 1, 0, 0, 0, 0,  0, 1, 0, 0, 0,  0, 0, 1, 0, 0,  0, 0, 0, 1, 0,  0, 0, 0, 0, 1e-31 } },
    SingularCase { "middle pivot -1e-31",
                   { 1, 0, 0, 0, 0,  0, 1, 0, 0, 0,  0, 0, -1e-31, 0, 0,  0, 0, 0, 1, 0,  0, 0, 0, 0, 1 } }));

TEST (SolveLinear5, PivotOfExactly1e30Solves)
{
    // 1e-30 is not below the threshold, so elimination proceeds.
    double A[25] { 1, 0, 0, 0, 0,  0, 1, 0, 0, 0,  0, 0, 1, 0, 0,  0, 0, 0, 1, 0,  0, 0, 0, 0, 1e-30 };
    double b[5] { 1.0, 2.0, 3.0, 4.0, 5e-30 };
    double x[5];
    solveLinear5 (A, b, x);
    // The quotient 5e-30 / 1e-30 may round, hence the approximate check.
    EXPECT_DOUBLE_EQ (x[4], 5.0);
    EXPECT_EQ (x[0], 1.0);
}

TEST (SolveLinear5, NaNPivotIsNotTreatedAsTiny)
{
    double A[25];
    fillIdentityLike (A);
    // The pivot search also keeps row 0, because every comparison with NaN fails.
    A[0] = nan;
    double b[5] { 1.0, 1.0, 1.0, 1.0, 1.0 };
    double x[5];
    solveLinear5 (A, b, x);
    EXPECT_TRUE (std::isnan (x[0]));
}

TEST (SolveLinear5, SolvesRandomWellConditionedSystems)
{
    std::uint32_t r = 5150;
    auto uniform = [&r] { return (double) xorshift32 (r) * 2.3283064365386963e-10 * 2.0 - 1.0; };

    for (int trial = 0; trial < 1000; ++trial)
    {
        double A[25], original[25], xTrue[5], b[5], x[5];

        for (int i = 0; i < 25; ++i)
            A[i] = uniform();

        // Off-diagonal entries lie in [-1, 1) and the diagonal has magnitude above 5, so each row
        // is strictly dominant and no pivot comes near the tiny threshold.
        for (int i = 0; i < 5; ++i)
            A[i * 5 + i] += i % 2 == 0 ? 6.0 : -6.0;  // diagonally dominant

        std::copy (A, A + 25, original);

        for (int i = 0; i < 5; ++i)
            xTrue[i] = 10.0 * uniform();

        for (int i = 0; i < 5; ++i)
        {
            b[i] = 0.0;

            for (int j = 0; j < 5; ++j)
                b[i] += original[i * 5 + j] * xTrue[j];
        }

        solveLinear5 (A, b, x);

        for (int i = 0; i < 5; ++i)
            ASSERT_NEAR (x[i], xTrue[i], 1e-12) << "trial " << trial;
    }
}

// ---- whole runs ----

struct RunRecord
{
    std::vector<long> knockSamples;
    std::vector<double> modeSums;
};

// Records the index of each sample on which knockCount changed, and every sample's mode sum.
RunRecord playGustyWind (ChimeModel& chime, long samples, double sampleRate, std::uint32_t windSeed)
{
    RunRecord record;
    std::uint32_t windState = windSeed;

    for (long n = 0; n < samples; ++n)
    {
        const std::int32_t before = chime.knockCount;
        record.modeSums.push_back (test::renderChimeSample (chime, test::gustyWind (windState, n, sampleRate)));

        if (chime.knockCount != before)
            record.knockSamples.push_back (n);
    }

    return record;
}

TEST (ChimeRun, SameWindAfterPrepareGivesTheSameKnocks)
{
    ChimeModel first;
    first.prepare (48000.0);
    const RunRecord a = playGustyWind (first, 48000 * 3, 48000.0, 777);

    // prepare must reset every field the run touches, since a replay must match the first run.
    first.prepare (48000.0);  // a played chime, prepared again
    const RunRecord b = playGustyWind (first, 48000 * 3, 48000.0, 777);

    ChimeModel second;
    second.prepare (96000.0);
    // Preparing at another rate first must leave no trace.
    second.prepare (48000.0);
    const RunRecord c = playGustyWind (second, 48000 * 3, 48000.0, 777);

    ASSERT_GT (a.knockSamples.size(), 10u);
    EXPECT_EQ (a.knockSamples, b.knockSamples);
    EXPECT_EQ (a.knockSamples, c.knockSamples);
    EXPECT_TRUE (a.modeSums == b.modeSums);
    EXPECT_TRUE (a.modeSums == c.modeSums);
}

class ChimeRunInvariantTest : public testing::TestWithParam<double> {};

TEST_P (ChimeRunInvariantTest, StaysFiniteAndWithinTheClapperLimit)
{
    const double sampleRate = GetParam();
    ChimeModel chime;
    chime.prepare (sampleRate);
    std::uint32_t windState = 1;

    for (long n = 0; n < (long) sampleRate * 4; ++n)
    {
        // A countdown of 1 or less before the sample means this sample ran a physics step.
        const std::int32_t stepsBefore = chime.physicsCountdown;
        const double sum = test::renderChimeSample (chime, 2.0 * test::gustyWind (windState, n, sampleRate));
        ASSERT_TRUE (std::isfinite (sum));

        if (stepsBefore <= 1)
        {
            for (int k = 0; k < 5; ++k)
                ASSERT_TRUE (std::isfinite (chime.linkRate[k]) && std::isfinite (chime.linkAngle[k]));

            // The clamp writes angle0 + 0.62, and subtracting angle0 back can round one ulp past
            // 0.62.
            ASSERT_LE (std::abs (chime.linkAngle[1] - chime.linkAngle[0]), 0.62 + 1e-15);
            ASSERT_TRUE (std::isfinite (chime.twistRate));
        }
    }

    EXPECT_GT (chime.knockCount, 0);
}

INSTANTIATE_TEST_SUITE_P (Rates, ChimeRunInvariantTest, testing::Values (8000.0, 22050.0, 44100.0, 96000.0));

// FNV-1a over the value's eight bytes, low byte first.
std::uint64_t fnv1a (std::uint64_t hash, std::uint64_t value)
{
    for (int byte = 0; byte < 8; ++byte)
    {
        hash ^= (value >> (8 * byte)) & 0xffu;
        hash *= 1099511628211ull;
    }

    return hash;
}

// Guards bit-exactness: the chain is chaotic, so any change to one product or sum of the step,
// the twist, the strike or the mode coefficients changes this checksum.
TEST (ChimeRun, GoldenChecksumAfterFiveGustySeconds)
{
    ChimeModel chime;
    chime.prepare (48000.0);
    playGustyWind (chime, 48000 * 5, 48000.0, 2024);

    // The standard 64-bit FNV offset basis.
    std::uint64_t hash = 14695981039346656037ull;

    for (int k = 0; k < 5; ++k)
    {
        hash = fnv1a (hash, bitsOf (chime.linkAngle[k]));
        hash = fnv1a (hash, bitsOf (chime.linkRate[k]));
    }

    hash = fnv1a (hash, bitsOf (chime.twistAngle));
    hash = fnv1a (hash, bitsOf (chime.twistRate));
    hash = fnv1a (hash, bitsOf (chime.flutterPhase));
    hash = fnv1a (hash, (std::uint64_t) chime.knockCount);
    hash = fnv1a (hash, chime.rng);

    for (const auto& mode : chime.modes)
    {
        hash = fnv1a (hash, bitsOf (mode.x));
        hash = fnv1a (hash, bitsOf (mode.y));
    }

    // Pinning the knock count alongside the hash narrows down a mismatch.
    EXPECT_EQ (chime.knockCount, 77);
    EXPECT_EQ (hash, 0x188793040cd50bcfull) << std::hex << "0x" << hash;
}

} // namespace
} // namespace kivara
