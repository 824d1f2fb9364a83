/*
 * System mode: selects the tick scaling of udelay (0 the slower one, any other value the faster).
 * sysSpeed sits beside it and is used by nothing.
 */
#pragma once
#include <stdint.h>

extern "C" {

extern int32_t sysMode;
extern int32_t sysSpeed;

// Stores mode unchanged; every later udelay call follows it.
void initSysMode(int32_t mode);
}
