// One step of the five-link chain: wind loads, joint damping, card bending, the equations of
// motion solved for the accelerations, semi-implicit Euler, the twist and the clapper contact.

#include "ChimeModel.h"

#include <cmath>

// The 5x5 solver's loops are short and fixed: unrolled, its values stay in registers.
#if defined (__GNUC__)
 #define KIVARA_UNROLL _Pragma ("GCC unroll 5")
#else
 #define KIVARA_UNROLL
#endif

namespace kivara
{

// Defined constexpr (external linkage from the header's declaration) so the tables below fold.
constexpr double outwardMass[5] {
    0.040479999999999995,
    0.00448,
    0.0029799999999999996,
    0.0021599999999999996,
    0.0007199999999999999,
};

constexpr double cardBendStiffness = 0.0015922254616132165;

namespace
{
    constexpr double gravity = 9.81;  // m/s^2
    constexpr double halfPi = 1.5707963267948966;
    constexpr double twoPi = 6.283185307179586;

    /** mu_ij = l_i * l_j * outwardMass[max(i, j)], kg*m^2; symmetric because l_i * l_j == l_j * l_i. */
    struct InertiaTable
    {
        double mu[5][5];
    };

    constexpr InertiaTable makeInertiaTable()
    {
        InertiaTable t {};

        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j)
                t.mu[i][j] = chimeLinkLengths[i] * chimeLinkLengths[j] * outwardMass[i > j ? i : j];

        return t;
    }

    constexpr InertiaTable inertia = makeInertiaTable();

    // Joint damping c_k = D_k * sqrt(9.81 / l_k), N*m*s/rad, with D_k = d_k * outwardMass_k * l_k^2.
    const double jointDamping[5] {
        3.6431999999999997e-07 * std::sqrt (327.00000000000006),
        2.2400000000000002e-07 * std::sqrt (196.2),
        1.9071999999999998e-07 * std::sqrt (245.25),
        1.9439999999999995e-06 * std::sqrt (65.4),
        1.62e-06 * std::sqrt (65.4),
    };

    /** Virtual work of a force at fraction a of link n on the angles 0..n, from cached sin and cos. */
    inline void addPointForceTrig (double (&Q)[5], int n, double a, double Fx, double Fy,
                                   const double (&sinTheta)[5], const double (&cosTheta)[5])
    {
        for (int j = 0; j <= n; ++j)
        {
            const double f = j == n ? a : 1.0;
            Q[j] += chimeLinkLengths[j] * f * (Fx * cosTheta[j] + Fy * sinTheta[j]);
        }
    }
}

void ChimeModel::addPointForce (double (&Q)[5], int n, double a, double Fx, double Fy) const
{
    double sinTheta[5] {}, cosTheta[5] {};

    for (int j = 0; j <= n; ++j)
    {
        sinTheta[j] = std::sin (linkAngle[j]);
        cosTheta[j] = std::cos (linkAngle[j]);
    }

    addPointForceTrig (Q, n, a, Fx, Fy, sinTheta, cosTheta);
}

void ChimeModel::stepPhysics (double U)
{
    const double (&l)[5] = chimeLinkLengths;
    const double (&theta)[5] = linkAngle;
    double (&omega)[5] = linkRate;

    // Each link's sin and cos, once per step: every later use takes the same argument.
    double sinTheta[5], cosTheta[5];

    for (int k = 0; k < 5; ++k)
    {
        sinTheta[k] = std::sin (theta[k]);
        cosTheta[k] = std::cos (theta[k]);
    }

    // Velocities of the lower ends of links 0..3, m/s.
    double vx[4], vy[4];
    double prevX = 0.0, prevY = 0.0;

    for (int k = 0; k < 4; ++k)
    {
        const double lw = l[k] * omega[k];
        prevX = prevX + lw * cosTheta[k];
        prevY = prevY + lw * sinTheta[k];
        vx[k] = prevX;
        vy[k] = prevY;
    }

    double Q[5] { 0.0, 0.0, 0.0, 0.0, 0.0 };

    // Quadratic drag on the bell, at every wind speed.
    {
        const double wx = U - vx[0];
        const double wy = -vy[0];
        const double magnitude = std::sqrt (wx * wx + wy * wy);
        addPointForceTrig (Q, 0, 1.0, 0.00153125 * magnitude * wx, 0.00153125 * magnitude * wy, sinTheta, cosTheta);
    }

    // Above 2.72 m/s the card flutters at 0.83 * U Hz.
    double amp = 0.0, fric = 0.05;

    if (U > 2.72)
    {
        if (! (U == flutterCacheU))
        {
            flutterCacheH = std::tanh ((U - 2.72) / 1.5);
            flutterCacheU = U;
        }

        const double h = flutterCacheH;
        flutterPhase = std::fmod (U * 5.215043804959056 * dt + flutterPhase, twoPi);
        amp = 0.3 * h;
        fric = 0.1 * h + 0.05;
    }

    // Wind pressure on the two card halves; the twist turns the card out of the wind.
    const double cosPsi = std::cos (twistAngle);
    double N = 0.0;

    for (int i = 3; i < 5; ++i)
    {
        const double hw = l[i] / 2.0 * omega[i];
        const double vmx = vx[i - 1] + hw * cosTheta[i];
        const double vmy = vy[i - 1] + hw * sinTheta[i];
        const double wx = U - vmx;
        const double wy = -vmy;
        const double q = 0.0055125 * std::sqrt (wx * wx + wy * wy);
        const double wn = wx * cosTheta[i] + wy * sinTheta[i];
        const double wt = wx * sinTheta[i] - wy * cosTheta[i];
        const double Pn = 1.2 * q;
        N += std::abs (Pn * wn * cosPsi);

        // The lower half lags a quarter period. With amp 0 (no flutter, finite phase) the
        // factor is exactly 1 + 0 * sin(...) = 1, so the sine is only taken when it counts.
        const double flutterArgument = flutterPhase - (i - 3) * halfPi;
        const double flutter = amp != 0.0 || ! std::isfinite (flutterPhase)
                                 ? 1.0 + amp * std::sin (flutterArgument)
                                 : 1.0;
        const double Fn = flutter * Pn * wn * (cosPsi * cosPsi);
        const double Ft = q * fric * wt;
        addPointForceTrig (Q, i, 0.5, Fn * cosTheta[i] + Ft * sinTheta[i], Fn * sinTheta[i] - Ft * cosTheta[i],
                           sinTheta, cosTheta);
    }

    // Equations of motion A * alpha = b. A is symmetric: cos(theta_j - theta_i) == cos(theta_i - theta_j)
    // and sin(theta_j - theta_i) == -sin(theta_i - theta_j) exactly, since theta_j - theta_i is the exact
    // negation of theta_i - theta_j and the library's cos is even and its sin odd. On the diagonal the
    // difference is +0 (or NaN for a non-finite angle), whose cos is 1 (or NaN) and whose sin is itself.
    double A[25];
    double sinDiff[5][5];

    for (int i = 0; i < 5; ++i)
    {
        const double d = theta[i] - theta[i];
        A[i * 5 + i] = inertia.mu[i][i] * (1.0 + d);
        sinDiff[i][i] = d;

        for (int j = 0; j < i; ++j)
        {
            const double dij = theta[i] - theta[j];
            const double s = std::sin (dij);
            const double c = inertia.mu[i][j] * std::cos (dij);
            A[i * 5 + j] = c;
            A[j * 5 + i] = c;
            sinDiff[i][j] = s;
            sinDiff[j][i] = -s;
        }
    }

    double omegaSquared[5];

    for (int j = 0; j < 5; ++j)
        omegaSquared[j] = omega[j] * omega[j];

    double b[5];

    for (int i = 0; i < 5; ++i)
    {
        double centripetal = 0.0;

        for (int j = 0; j < 5; ++j)
            centripetal += inertia.mu[i][j] * sinDiff[i][j] * omegaSquared[j];

        b[i] = Q[i] - gravity * l[i] * outwardMass[i] * sinTheta[i] - centripetal;
    }

    // Joint k resists the relative rate of link k against link k-1 (the hook for k = 0).
    for (int k = 0; k < 5; ++k)
    {
        const double delta = omega[k] - (k > 0 ? omega[k - 1] : 0.0);
        const double torque = jointDamping[k] * delta;
        b[k] -= torque;

        if (k >= 1)
            b[k - 1] += torque;
    }

    // The card halves resist bending against each other.
    const double B = cardBendStiffness * (theta[4] - theta[3]);
    b[3] += B;
    b[4] -= B;

    double alpha[5];
    solveLinear5 (A, b, alpha);

    // Semi-implicit Euler; a rate that is no longer finite stops its link for this step.
    for (int k = 0; k < 5; ++k)
    {
        omega[k] += alpha[k] * dt;

        if (! std::isfinite (omega[k]))
            omega[k] = 0.0;

        linkAngle[k] += omega[k] * dt;
    }

    stepTwist (U, N, cosPsi);

    // The clapper may swing at most 0.62 rad from the bell, where it bounces off the glass.
    const double d = linkAngle[1] - linkAngle[0];

    if (std::abs (d) > 0.62)
    {
        const double sigma = d > 0.0 ? 1.0 : -1.0;
        linkAngle[1] = linkAngle[0] + 0.62 * sigma;
        const double rel = (omega[1] - omega[0]) * sigma;

        if (rel > 0.0)
        {
            omega[1] = omega[0] - 0.9 * (omega[1] - omega[0]);
            const double v = 0.05 * rel;  // m/s at the clapper's 0.05 m tip

            if (v > 0.03)
                strike (v);
            else
                omega[1] = omega[0];
        }
    }
}

void solveLinear5 (double (&A)[25], double (&b)[5], double (&x)[5])
{
    // Works on register-sized locals with every loop unrolled; each element sees the same
    // operations in the same order as the in-place elimination, so the result is the same.
    double a[5][5], v[5];

    KIVARA_UNROLL
    for (int r = 0; r < 5; ++r)
    {
        KIVARA_UNROLL
        for (int c = 0; c < 5; ++c)
            a[r][c] = A[r * 5 + c];

        v[r] = b[r];
    }

    bool tinyPivot = false;

    KIVARA_UNROLL
    for (int i = 0; i < 5; ++i)
    {
        // Strictly larger magnitudes only, so of equal ones the upper row wins.
        int p = i;
        double pivotMagnitude = std::abs (a[i][i]);

        KIVARA_UNROLL
        for (int r = i + 1; r < 5; ++r)
        {
            const double magnitude = std::abs (a[r][i]);

            if (magnitude > pivotMagnitude)
            {
                p = r;
                pivotMagnitude = magnitude;
            }
        }

        if (pivotMagnitude < 1e-30)
        {
            tinyPivot = true;
            break;
        }

        KIVARA_UNROLL
        for (int r = i + 1; r < 5; ++r)
        {
            if (p == r)
            {
                KIVARA_UNROLL
                for (int c = 0; c < 5; ++c)
                {
                    const double t = a[r][c];
                    a[r][c] = a[i][c];
                    a[i][c] = t;
                }

                const double t = v[r];
                v[r] = v[i];
                v[i] = t;
            }
        }

        KIVARA_UNROLL
        for (int r = i + 1; r < 5; ++r)
        {
            const double f = a[r][i] / a[i][i];

            KIVARA_UNROLL
            for (int c = i; c < 5; ++c)
                a[r][c] -= f * a[i][c];

            v[r] -= f * v[i];
        }
    }

    if (tinyPivot)
    {
        for (auto& value : x)
            value = 0.0;
    }
    else
    {
        double solution[5];

        KIVARA_UNROLL
        for (int r = 4; r >= 0; --r)
        {
            double s = v[r];

            KIVARA_UNROLL
            for (int c = r + 1; c < 5; ++c)
                s -= a[r][c] * solution[c];

            solution[r] = s / a[r][r];
        }

        for (int r = 0; r < 5; ++r)
            x[r] = solution[r];
    }

    // The caller's matrix and right-hand side end as the elimination left them.
    KIVARA_UNROLL
    for (int r = 0; r < 5; ++r)
    {
        KIVARA_UNROLL
        for (int c = 0; c < 5; ++c)
            A[r * 5 + c] = a[r][c];

        b[r] = v[r];
    }
}

} // namespace kivara
