#include "ChimeModel.h"

namespace kivara
{

const BellModeRow bellModeTable[7] {
    {  1957.0,  -3.0, 3.7,  0 },
    {  1923.0,  -8.0, 3.7,  1 },
    {  5258.0,   0.0, 1.4, -1 },
    {  9833.0,  -8.0, 1.0, -1 },
    { 15600.0, -21.0, 1.0, -1 },
    { 16920.0, -22.0, 1.1,  0 },
    { 17260.0, -22.0, 1.1,  1 },
};

void ChimeModel::prepare (double) {}
void ChimeModel::stepTwist (double, double) {}
void ChimeModel::strike (double) {}

} // namespace kivara
