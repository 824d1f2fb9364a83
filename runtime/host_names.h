/*
 * In the host build the runtime's C-library names are prefixed, so the engine can be linked
 * and tested beside the host's own C library. The firmware build uses the names as they are.
 */
#pragma once

#ifdef IOP_HOST_BUILD
#define printf iop_printf
#define vprintf iop_vprintf
#define snprintf iop_snprintf
#define vsnprintf iop_vsnprintf
#define strnlen iop_strnlen
#endif
