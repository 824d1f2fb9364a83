// A --service library runs inside iopsim: a crash (SIGSEGV, SIGBUS, abort...) or an exit() in one
// of its calls would end the process with a status that is not the board's (139, 134, or exit's
// own 0 or 3). Once guarded, such an end inside a held call (held_call.h) is named in one line,
// "iopsim: --service LIB: the library crashed with SIGSEGV in ZEPC_Encrypt", the reports not
// written are removed (pending_outputs.h) and the process ends with kExitServiceBroken.
#pragma once
#include <string>

namespace iop {

// Installs the guard once, for the library named name (the path given to --service).
void guardServiceLibrary(const std::string& name);
// Whether the guard is installed: a library is loaded, and the process ends without static
// destructors under the threads it may have left running.
bool serviceLibraryGuarded();

}  // namespace iop
