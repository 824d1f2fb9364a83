/*
 * Checks at compile time that inRam accepts the image base and rejects ranges that straddle or
 * miss RAM.
 */
#include "sim/memory_map.h"

static_assert(iop::map::inRam(iop::map::kImageBase, 16));
static_assert(!iop::map::inRam(iop::map::kLowRamSize - 4, 8));
static_assert(!iop::map::inRam(iop::map::kDevicePageBase, 4));
