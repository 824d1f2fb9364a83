// An implementation of the crypto service: the entry points of include/iopsim/zepc_service.h,
// either the board's own (builtin_service.cpp) or looked up in a shared library given with
// --service. A loaded library is checked whole before any board uses it: a regular file that
// loads, of the interface version the board speaks, with every entry point.
#pragma once
#include <memory>
#include <string>
#include <variant>

#include "iopsim/zepc_service.h"

namespace iop {

struct ZepcEntryPoints {
    decltype(&iopsim_zepc_interface_version) interfaceVersion = nullptr;
    decltype(&iopsim_zepc_create) create = nullptr;
    decltype(&iopsim_zepc_destroy) destroy = nullptr;
    decltype(&iopsim_zepc_live_objects) liveObjects = nullptr;
    decltype(&iopsim_zepc_object_info) objectInfo = nullptr;
    decltype(&iopsim_zepc_create_object) createObject = nullptr;
    decltype(&iopsim_zepc_delete_object) deleteObject = nullptr;
    decltype(&iopsim_zepc_import_secret_key) importSecretKey = nullptr;
    decltype(&iopsim_zepc_export_secret_key) exportSecretKey = nullptr;
    decltype(&iopsim_zepc_import_public_key) importPublicKey = nullptr;
    decltype(&iopsim_zepc_export_public_key) exportPublicKey = nullptr;
    decltype(&iopsim_zepc_compute_shared_key) computeSharedKey = nullptr;
    decltype(&iopsim_zepc_encrypt) encrypt = nullptr;
    decltype(&iopsim_zepc_generate_key_with_randoms) generateKeyWithRandoms = nullptr;
    decltype(&iopsim_zepc_generate_certificate_with_randoms) generateCertificateWithRandoms = nullptr;
};

class ZepcLibrary;
using ZepcLibraryResult = std::variant<std::shared_ptr<const ZepcLibrary>, std::string>;

class ZepcLibrary {
public:
    // The library at path, exactly as given (a name without a slash is taken as ./name, never
    // searched for), or why it is refused, in words for one line after "--service PATH: ".
    static ZepcLibraryResult open(const std::string& path);
    // Entry points of a library or test double already in the process, checked as open checks them.
    static ZepcLibraryResult fromEntryPoints(const ZepcEntryPoints& entry, std::string name);

    ~ZepcLibrary();
    ZepcLibrary(const ZepcLibrary&) = delete;
    ZepcLibrary& operator=(const ZepcLibrary&) = delete;

    const ZepcEntryPoints& entry() const { return entry_; }
    const std::string& name() const { return name_; }  // the path given, for messages

private:
    ZepcLibrary(const ZepcEntryPoints& entry, std::string name, void* handle)
        : entry_(entry), name_(std::move(name)), handle_(handle) {}

    ZepcEntryPoints entry_;
    std::string name_;
    void* handle_ = nullptr;  // dlopen's, closed with the last board that uses it
};

}  // namespace iop
