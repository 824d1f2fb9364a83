// The board's own crypto service behind the C interface of include/iopsim/zepc_service.h, so that
// the default runs through the same gate, fault layer and contract checks as a library given with
// --service. builtin_library.cpp exports these entry points from a shared library of its own.
#pragma once
#include <memory>

#include "iopsim/zepc_service.h"
#include "sim/kernel/crypto_service.h"
#include "sim/kernel/zepc_library.h"

namespace iop {

// Its entry points; their create makes a service of the default CryptoConfig with the board's
// seed and name.
const ZepcEntryPoints& builtinEntryPoints();
// The same, as the library every board without --service runs.
std::shared_ptr<const ZepcLibrary> builtinLibrary();

// An instance on the whole configuration, the arithmetic switches included; destroyed through the
// entry points like any other. Throws, naming what is missing, when libcrypto cannot provide it.
iopsim_zepc_service* createBuiltinInstance(const CryptoConfig& config);
// The service behind an instance of the built-in, for checkpoints.
CryptoService& builtinService(iopsim_zepc_service* instance);

}  // namespace iop
