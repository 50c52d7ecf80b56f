#include "ChimeModel.h"

namespace kivara
{

void ChimeModel::stepPhysics (double) {}
void ChimeModel::addPointForce (double (&)[5], int, double, double, double) const {}
void solveLinear5 (double (&)[25], double (&)[5], double (&x)[5]) { for (auto& v : x) v = 0.0; }

} // namespace kivara
