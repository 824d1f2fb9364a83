// Crypto-service libraries for the tests of --service: the board's own service behind the
// interface's entry points with one slip of the kind the contract checks exist for, chosen when an
// instance is made from ZEPC_TEST_SLIP (unset: a healthy service). TEST_SERVICE_VERSION builds one
// of another interface version, TEST_SERVICE_PARTIAL one without two entry points. The slips past
// the contract (a call that never returns, a crash, an exit) hit the first Encrypt; ZEPC_TEST_LOAD
// =hang holds the library's load-time constructor for ever.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "sim/kernel/builtin_service.h"

#ifndef TEST_SERVICE_VERSION
// Only a default: a build that defines the macro itself reports that number while the entry points
// below stay the same.
#define TEST_SERVICE_VERSION IOPSIM_ZEPC_INTERFACE_VERSION
#endif

namespace {

// Every real operation goes through this table. The extern "C" functions below only unwrap the
// instance, forward the call and bend the arguments, the memory or the result where the slip asks
// for it.
const iop::ZepcEntryPoints& builtin = iop::builtinEntryPoints();

enum class Slip {
    None,
    NoInstance,       // create gives none
    PastEnd,          // ExportSecretKey writes a byte past its output
    BeforeStart,      // Encrypt writes the byte before its IV
    IntoInput,        // GenerateCertificateWithRandoms changes its name input
    WritesOnFailure,  // ExportSecretKey fills its output, then refuses
    OddResult,        // ComputeSharedKey succeeds with 1
    GateResult,       // DeleteObject answers the gate's -1011
    HandleFour,       // CreateObject gives handle 4
    SameHandle,       // CreateObject gives the previous handle again
    KeepsDeleted,     // DeleteObject succeeds and keeps the object
    InfoPastEnd,      // object info writes past its loaded flag
    OddKind,          // object info gives a kind that is none of the five
    AllKeys,          // object info calls every handle a loaded private key
    Hangs,            // Encrypt sleeps for ever
    Spins,            // Encrypt spins for ever
    Exit0,            // Encrypt calls exit(0)
    Exit3,            // Encrypt calls exit(3)
    Segv,             // Encrypt writes through a null pointer
    Aborts,           // Encrypt calls abort()
    LeavesThread,     // create starts a thread that touches the library's data until the process ends
};

Slip slipFromEnvironment() {
    const char* e = std::getenv("ZEPC_TEST_SLIP");
    const std::string_view s = e ? e : "";
    if (s == "no-instance") return Slip::NoInstance;
    if (s == "past-end") return Slip::PastEnd;
    if (s == "before-start") return Slip::BeforeStart;
    if (s == "into-input") return Slip::IntoInput;
    if (s == "writes-on-failure") return Slip::WritesOnFailure;
    if (s == "odd-result") return Slip::OddResult;
    if (s == "gate-result") return Slip::GateResult;
    if (s == "handle-four") return Slip::HandleFour;
    if (s == "same-handle") return Slip::SameHandle;
    if (s == "keeps-deleted") return Slip::KeepsDeleted;
    if (s == "info-past-end") return Slip::InfoPastEnd;
    if (s == "odd-kind") return Slip::OddKind;
    if (s == "all-keys") return Slip::AllKeys;
    if (s == "hangs") return Slip::Hangs;
    if (s == "spins") return Slip::Spins;
    if (s == "exit-0") return Slip::Exit0;
    if (s == "exit-3") return Slip::Exit3;
    if (s == "segv") return Slip::Segv;
    if (s == "aborts") return Slip::Aborts;
    if (s == "leaves-thread") return Slip::LeavesThread;
    return Slip::None;
}

// What the caller's opaque service pointer really points to. It owns inner, and slip stays as it
// was at creation even if the environment changes later.
struct Double {
    iopsim_zepc_service* inner;
    Slip slip;
    // Used by SameHandle alone; 0 means that no object has been created yet.
    uint32_t lastHandle = 0;
};

// For a test that signals a held run: the hold has begun.
void holding() { [[maybe_unused]] const ssize_t n = write(2, "test service: holding\n", 22); }

__attribute__((constructor)) void loadTime() {
    if (const char* e = std::getenv("ZEPC_TEST_LOAD"); e && std::string_view(e) == "hang") {
        holding();
        for (;;) pause();
    }
}

// What the thread LeavesThread starts touches: destroyed with the library's statics at exit.
std::string* leftData = new std::string("left");
struct LeftData {
    ~LeftData() {
        delete leftData;
        leftData = nullptr;
    }
} leftDataOwner;

// A call past the contract: it never returns, or it ends the process its own way.
[[maybe_unused]] void misbehave(Slip slip) {
    switch (slip) {
    case Slip::Hangs:
        holding();
        for (;;) pause();
    case Slip::Spins:
        holding();
        for (;;) asm volatile("");
    case Slip::Exit0: std::exit(0);
    case Slip::Exit3: std::exit(3);
    case Slip::Segv: {
        // A page of no access, not a null pointer: a fault of the hardware's, which no sanitizer
        // of the library's own build reports first.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        break;
    }
    case Slip::Aborts: std::abort();
    default: break;
    }
}

// Undoes the cast made in iopsim_zepc_create, so s must come from there and not be destroyed yet.
// A pointer from builtin.create must never be passed here, nor a Double to builtin.
Double& of(iopsim_zepc_service* s) { return *reinterpret_cast<Double*>(s); }
const Double& of(const iopsim_zepc_service* s) { return *reinterpret_cast<const Double*>(s); }

}  // namespace

extern "C" {

uint32_t iopsim_zepc_interface_version(void) { return TEST_SERVICE_VERSION; }

iopsim_zepc_service* iopsim_zepc_create(const iopsim_zepc_board* board) {
    const Slip slip = slipFromEnvironment();
    if (slip == Slip::NoInstance) return nullptr;
    if (slip == Slip::LeavesThread)
        std::thread([] {
            for (;;) leftData->size() ? (void)0 : (void)0, usleep(1000);
        }).detach();
    iopsim_zepc_service* inner = builtin.create(board);
    return inner ? reinterpret_cast<iopsim_zepc_service*>(new Double{inner, slip}) : nullptr;
}

#ifndef TEST_SERVICE_PARTIAL
void iopsim_zepc_destroy(iopsim_zepc_service* s) {
    builtin.destroy(of(s).inner);
    delete &of(s);
}
#endif

// The count is the inner service's own, so after a KeepsDeleted deletion it still includes the
// object.
uint32_t iopsim_zepc_live_objects(const iopsim_zepc_service* s) { return builtin.liveObjects(of(s).inner); }

int iopsim_zepc_object_info(const iopsim_zepc_service* s, uint32_t handle, uint32_t* type, uint32_t* subtype,
                            int* loaded) {
    const int live = builtin.objectInfo(of(s).inner, handle, type, subtype, loaded);
    if (of(s).slip == Slip::InfoPastEnd) loaded[1] = 1;
    if (of(s).slip == Slip::OddKind) *subtype = 9;
    if (of(s).slip == Slip::AllKeys) {
        *type = 0;  // (0,4): a private key
        *subtype = 4;
        *loaded = 1;
        return 1;
    }
    return live;
}

int32_t iopsim_zepc_create_object(iopsim_zepc_service* s, uint32_t type, uint32_t subtype, uint32_t* handle) {
    Double& d = of(s);
    const int32_t r = builtin.createObject(d.inner, type, subtype, handle);
    // A failed creation keeps its result and leaves lastHandle alone, so the slips act on
    // successes only.
    if (r != IOPSIM_ZEPC_OK) return r;
    // Only the number told to the caller changes; the inner service still knows the new object by
    // its own handle.
    if (d.slip == Slip::HandleFour) *handle = IOPSIM_ZEPC_BOARD_KEY_HANDLE;
    // The swap hands out the handle before and stores the new one for next time. If the inner
    // service gives 5, 6, 7, the caller sees 5, 5, 6: the second creation is the one that repeats
    // a handle.
    if (d.slip == Slip::SameHandle && d.lastHandle != 0) std::swap(*handle, d.lastHandle);
    else d.lastHandle = *handle;
    return r;
}

int32_t iopsim_zepc_delete_object(iopsim_zepc_service* s, uint32_t handle) {
    // Both slips here return before the inner call, so the object stays alive; they differ only in
    // what the caller is told.
    if (of(s).slip == Slip::GateResult) return IOPSIM_ZEPC_BAD_ADDRESS;
    if (of(s).slip == Slip::KeepsDeleted) return IOPSIM_ZEPC_OK;
    return builtin.deleteObject(of(s).inner, handle);
}

int32_t iopsim_zepc_import_secret_key(iopsim_zepc_service* s, uint32_t handle, const uint8_t* key, size_t n) {
    return builtin.importSecretKey(of(s).inner, handle, key, n);
}

int32_t iopsim_zepc_export_secret_key(iopsim_zepc_service* s, uint32_t handle, uint8_t* out, size_t n) {
    const int32_t r = builtin.exportSecretKey(of(s).inner, handle, out, n);
    // out[n] is the first byte after the n asked for. XOR with 0xFF changes it whatever it held,
    // so a guard byte of any value shows the write, but a second call on the same buffer restores
    // it.
    if (of(s).slip == Slip::PastEnd) out[n] ^= 0xFF;
    // The inner call has already filled out by now, so success is turned into a refusal with the
    // key left in the buffer. Real failures keep their own code.
    if (of(s).slip == Slip::WritesOnFailure && r == IOPSIM_ZEPC_OK) return IOPSIM_ZEPC_NO_KEY;
    return r;
}

int32_t iopsim_zepc_import_public_key(iopsim_zepc_service* s, const uint8_t* key, size_t n, uint32_t handle) {
    return builtin.importPublicKey(of(s).inner, key, n, handle);
}

int32_t iopsim_zepc_export_public_key(iopsim_zepc_service* s, uint8_t* out, size_t n, uint32_t handle) {
    return builtin.exportPublicKey(of(s).inner, out, n, handle);
}

int32_t iopsim_zepc_compute_shared_key(iopsim_zepc_service* s, uint32_t privateSide, uint32_t publicSide,
                                       uint32_t result) {
    const int32_t r = builtin.computeSharedKey(of(s).inner, privateSide, publicSide, result);
    return of(s).slip == Slip::OddResult && r == IOPSIM_ZEPC_OK ? 1 : r;
}

#ifndef TEST_SERVICE_PARTIAL
int32_t iopsim_zepc_encrypt(iopsim_zepc_service* s, uint32_t key, uint8_t* iv, size_t ivLength, const uint8_t* input,
                            uint8_t* output, size_t length) {
    if (of(s).slip == Slip::BeforeStart) iv[-1] ^= 0xFF;
    misbehave(of(s).slip);
    return builtin.encrypt(of(s).inner, key, iv, ivLength, input, output, length);
}
#endif

int32_t iopsim_zepc_generate_key_with_randoms(iopsim_zepc_service* s, uint32_t keyPair, const uint8_t* iv,
                                              size_t ivLength, const uint8_t* randoms, size_t randomsLength,
                                              uint32_t randomsKey) {
    return builtin.generateKeyWithRandoms(of(s).inner, keyPair, iv, ivLength, randoms, randomsLength, randomsKey);
}

int32_t iopsim_zepc_generate_certificate_with_randoms(iopsim_zepc_service* s, uint32_t privateKey,
                                                      const uint8_t* name, size_t nameLength, uint8_t* certificate,
                                                      size_t certificateLength, const uint8_t* iv, size_t ivLength,
                                                      const uint8_t* randoms, size_t randomsLength,
                                                      uint32_t randomsKey) {
    // Casts away const to flip the first name byte, so name must hold at least one byte of
    // writable memory. It comes before the inner call, which therefore works from the changed
    // name: 0x41 is passed on as 0xBE.
    if (of(s).slip == Slip::IntoInput) const_cast<uint8_t*>(name)[0] ^= 0xFF;
    return builtin.generateCertificateWithRandoms(of(s).inner, privateKey, name, nameLength, certificate,
                                                  certificateLength, iv, ivLength, randoms, randomsLength,
                                                  randomsKey);
}

}  // extern "C"
