#include "board/init_sysmode.h"

// Initialised data, not assignments: start-up runs no code for globals; the loader fills .data.
extern "C" {
int32_t sysMode = 1;
int32_t sysSpeed = 1;
}

extern "C" void initSysMode(int32_t mode) { sysMode = mode; }
