/*
 * Checks the address map at compile time, so a changed constant or range test that breaks these
 * expectations stops the build.
 */
#include "sim/cpu/memory_map.h"

static_assert(iop::map::inRam(iop::map::kImageBase, 16));
static_assert(!iop::map::inRam(iop::map::kDevicePageBase, 4));
// Eight bytes starting four below the bound cross into the page above, so this holds only while
// inLowRam treats both regions as one stretch.
static_assert(iop::map::inRam(iop::map::kLowRamSize - 4, 8), "the page above the word-write range is RAM");
static_assert(!iop::map::inRam(iop::map::kBoundPageBase, iop::map::kBoundPageSize + 1));
