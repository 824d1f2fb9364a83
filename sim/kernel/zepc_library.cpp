#include "sim/kernel/zepc_library.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace iop {

namespace {

// Every entry point with its exported name, the version first.
template <typename Entry, typename F>
void forEachEntryPoint(Entry& e, F&& f) {
    // The one list of names and slots: open fills the slots through it and checkEntryPoints tests
    // them through it, so a slot left out here would stay null and never be reported.
    f("iopsim_zepc_interface_version", e.interfaceVersion);
    f("iopsim_zepc_create", e.create);
    f("iopsim_zepc_destroy", e.destroy);
    f("iopsim_zepc_live_objects", e.liveObjects);
    f("iopsim_zepc_object_info", e.objectInfo);
    f("iopsim_zepc_create_object", e.createObject);
    f("iopsim_zepc_delete_object", e.deleteObject);
    f("iopsim_zepc_import_secret_key", e.importSecretKey);
    f("iopsim_zepc_export_secret_key", e.exportSecretKey);
    f("iopsim_zepc_import_public_key", e.importPublicKey);
    f("iopsim_zepc_export_public_key", e.exportPublicKey);
    f("iopsim_zepc_compute_shared_key", e.computeSharedKey);
    f("iopsim_zepc_encrypt", e.encrypt);
    f("iopsim_zepc_generate_key_with_randoms", e.generateKeyWithRandoms);
    f("iopsim_zepc_generate_certificate_with_randoms", e.generateCertificateWithRandoms);
}

// The version first (a library of another version may name its entry points otherwise), then
// every entry point, all missing ones named.
std::string checkEntryPoints(const ZepcEntryPoints& e) {
    if (!e.interfaceVersion)
        return "no iopsim_zepc_interface_version: not a crypto-service library; accepted: a library built against "
               "include/iopsim/zepc_service.h";
    if (const uint32_t v = e.interfaceVersion(); v != IOPSIM_ZEPC_INTERFACE_VERSION)
        return fmt::format("interface version {}; accepted: version {} (include/iopsim/zepc_service.h)", v,
                           IOPSIM_ZEPC_INTERFACE_VERSION);
    std::vector<std::string> missing;
    unsigned all = 0;
    // Each slot has a function pointer type of its own, hence the generic lambda.
    forEachEntryPoint(e, [&](const char* name, auto slot) {
        ++all;
        if (!slot) missing.push_back(name);
    });
    if (missing.empty()) return "";
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    return fmt::format("missing entry point{} {}; accepted: a library with all {} of interface version {}",
                       missing.size() == 1 ? "" : "s", names, all, IOPSIM_ZEPC_INTERFACE_VERSION);
}

// dlerror's text without the path it starts with, which the refusal names already.
std::string loaderError(const std::string& path) {
    // dlerror clears the error as it returns it, so it is called once and its text kept.
    const char* e = dlerror();
    std::string text = e ? e : "unknown error";
    // The path must be the name dlopen was given: for ./x.so the prefix is "./x.so: ", its 6
    // characters and 2 more.
    if (text.rfind(path + ": ", 0) == 0) text.erase(0, path.size() + 2);
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// Why dlopen could not map the file whole ("" when it can, or when it is no 64-bit ELF, which
// dlopen refuses itself): a file cut short maps its missing pages all the same, and the loader
// dies of SIGBUS touching them.
std::string checkMappable(const std::string& path, uint64_t fileSize) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64)
        return "";
    const uint64_t table = uint64_t(eh.e_phnum) * eh.e_phentsize;
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > fileSize || table > fileSize - eh.e_phoff)
        return fmt::format("cut short or damaged: its program headers end at byte {}, the file has {}; accepted: a "
                           "whole library file",
                           eh.e_phoff + table, fileSize);
    in.seekg(std::streamoff(eh.e_phoff));
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return "cannot be read whole";
        if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
        if (ph.p_offset > fileSize || ph.p_filesz > fileSize - ph.p_offset)
            return fmt::format("cut short: its program header {} needs bytes up to {}, the file has {}; accepted: "
                               "a whole library file",
                               i, ph.p_offset + ph.p_filesz, fileSize);
    }
    return "";
}

}  // namespace

ZepcLibraryResult ZepcLibrary::open(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fmt::format("cannot be read: {}", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return "not a regular file; accepted: a shared library file";
    if (std::string why = checkMappable(path, uint64_t(st.st_size)); !why.empty()) return why;
    // dlopen searches the library path for a name without a slash: the file given is the one meant.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return fmt::format("not a shared library that loads: {}", loaderError(file));
    ZepcEntryPoints e;
    forEachEntryPoint(e, [&](const char* name, auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
    });
    if (std::string why = checkEntryPoints(e); !why.empty()) {
        dlclose(handle);
        return why;
    }
    return std::shared_ptr<const ZepcLibrary>(new ZepcLibrary(e, path, handle));
}

ZepcLibraryResult ZepcLibrary::fromEntryPoints(const ZepcEntryPoints& entry, std::string name) {
    if (std::string why = checkEntryPoints(entry); !why.empty()) return why;
    // The null handle tells the destructor that there is nothing to close.
    return std::shared_ptr<const ZepcLibrary>(new ZepcLibrary(entry, std::move(name), nullptr));
}

ZepcLibrary::~ZepcLibrary() {
    if (handle_) dlclose(handle_);
}

}  // namespace iop
