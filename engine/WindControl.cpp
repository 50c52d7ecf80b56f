#include "WindModel.h"

namespace kivara
{

const WindCellRow windCellTable[6] {
    { -1.22,  6.0, 1.25, true },
    { -0.35, 18.0, 0.8,  false },
    {  0.61, 10.0, 1.0,  true },
    {  1.48, 28.0, 0.65, false },
    {  2.62, 14.0, 0.9,  true },
    { -2.44, 35.0, 0.6,  false },
};

WindModel::WindModel() = default;

void WindModel::updateControl() {}

double WindModel::readGustHistory (double) const { return 0.0; }

} // namespace kivara
