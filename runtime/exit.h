// Stops the application for good: prints "exit(<status>) called" and spins; never returns.
#pragma once

extern "C" [[noreturn]] void exit(int status);
