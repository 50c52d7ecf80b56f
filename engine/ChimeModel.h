#pragma once

#include <cstdint>
#include <limits>

namespace kivara
{

/** Link lengths of the chain in metres: bell, clapper, string, card upper half, card lower half. */
inline constexpr double chimeLinkLengths[5] { 0.03, 0.05, 0.04, 0.15, 0.15 };

/** Mass carried outward of each joint in kg: the point masses at the lower ends of links k..4. */
extern const double outwardMass[5];

/** Angular spring between the two card halves, N*m/rad. */
extern const double cardBendStiffness;

/** One glass mode of the bell: a decaying rotating phasor. */
struct BellMode
{
    double x = 0.0;  // output component
    double y = 0.0;  // quadrature component
    double c = 0.0;  // pole radius times cos of the per-sample angle
    double s = 0.0;  // pole radius times sin of the per-sample angle
};

struct BellModeRow
{
    double frequency;        // Hz
    double levelDb;          // level in a strike, dB
    double t60;              // s
    std::int32_t orientation; // 0 cosine of the strike angle, 1 sine, -1 independent
};

extern const BellModeRow bellModeTable[7];

/** Relative excitation of a mode at x = frequency * contact time (a half-sine contact force). */
double bellSpectralShape (double x);

/** The glass wind chime: a five-link chain swung by the wind, the card's twist,
    clapper strikes and seven bell modes. */
struct ChimeModel
{
    /** Sets the physics step and mode coefficients for the rate and puts the chime at rest. */
    void prepare (double sampleRate);
    /** Advances the chain by dt in a wind of U m/s (U finite and at least 0). */
    void stepPhysics (double U);
    /** Advances the card's twist; N is the card's normal load of this step. */
    void stepTwist (double U, double N);
    /** The same, with cos(twistAngle) already computed by the caller. */
    void stepTwist (double U, double N, double cosTwist);
    /** Counts a knock and kicks the bell modes for an impact of v m/s. */
    void strike (double v);
    /** Adds the generalised forces of a point force on link n at fraction a of its length. */
    void addPointForce (double (&Q)[5], int n, double a, double Fx, double Fy) const;

    BellMode modes[7];
    double dt = 0.00016666666666666666;
    std::int32_t physicsPeriod = 8;
    std::int32_t physicsCountdown = 0;
    std::int32_t flushCountdown = 0;
    double linkAngle[5] {};
    double linkRate[5] {};
    double twistAngle = 0.0;
    double twistRate = 0.0;
    double twistNoise1 = 0.0;
    double twistNoise2 = 0.0;
    double flutterPhase = 0.0;
    double bellGain = 0.7071;
    std::int32_t knockCount = 0;
    std::uint32_t rng = 77777;

    // Values that depend only on the wind speed (and dt), which changes at the wind's control
    // rate: each is recomputed only when its inputs differ from the last call's, so it is the
    // very result the formula gives. NaN keys never compare equal, so the first call computes.
    double twistCacheU = std::numeric_limits<double>::quiet_NaN();
    double twistCacheDt = std::numeric_limits<double>::quiet_NaN();
    double twistCacheA = 0.0;        // 1 - exp(-2 pi max(0.2, 2.5 U) dt)
    double twistCacheScale = 0.0;    // sqrt(3 / a)
    double flutterCacheU = std::numeric_limits<double>::quiet_NaN();
    double flutterCacheH = 0.0;      // tanh((U - 2.72) / 1.5)
};

/** Solves A x = b by Gaussian elimination with partial row pivoting; A and b are overwritten.
    A pivot below 1e-30 in magnitude gives x = 0. */
void solveLinear5 (double (&A)[25], double (&b)[5], double (&x)[5]);

} // namespace kivara
