#pragma once
// The parameter records of the device kinds live with their descriptions.
#include "zerkol/pwl/devices.h"
