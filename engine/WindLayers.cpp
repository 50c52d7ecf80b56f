#include "WindModel.h"

namespace kivara
{

void WindModel::process (double&, double&) {}
void WindModel::reset() {}
void WindModel::silence() {}
void WindModel::updatePanning() {}

} // namespace kivara
