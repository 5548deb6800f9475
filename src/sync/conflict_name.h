// The conflict-name rule lives in src/base (corvanectl restore uses it too).
#pragma once

#include "base/conflict_name.h"
