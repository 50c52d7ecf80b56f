#include "SpaceModel.h"

namespace kivara
{

void SpaceModel::prepare (double sr) { sampleRate = sr; }
void SpaceModel::configure() {}
void SpaceModel::process (double, double&, double&) {}

} // namespace kivara
