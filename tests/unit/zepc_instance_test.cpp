// The contract checks between the board and an implementation, against a library with one slip
// each (tests/support/test_service.cpp, chosen by ZEPC_TEST_SLIP as an instance is made): what is
// named, that the result is passed on as it came, that only a successful call's outputs reach the
// caller, and that a healthy run of every operation is named for nothing.
#include "sim/kernel/fault_layer.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace iop {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAesKey(16, 0x3C);

// The static opens the library once for the whole test program, whatever the number of instances.
// A failed open is kept as well, so a later call reports it again and returns null.
std::shared_ptr<const ZepcLibrary> slipsLibrary() {
    static const ZepcLibraryResult r = ZepcLibrary::open(IOP_SERVICE_SLIPS);
    if (auto* why = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << IOP_SERVICE_SLIPS << ": " << *why;
        return nullptr;
    }
    return std::get<std::shared_ptr<const ZepcLibrary>>(r);
}

std::unique_ptr<FaultLayer> withSlip(const char* slip) {
    // The variable has to be set before the FaultLayer is constructed, since the slip is chosen as
    // its instance is made, and it is removed afterwards so that it does not reach a later
    // instance.
    setenv("ZEPC_TEST_SLIP", slip, 1);
    ServiceSettings s;
    s.library = slipsLibrary();
    auto layer = std::make_unique<FaultLayer>(s);
    unsetenv("ZEPC_TEST_SLIP");
    return layer;
}

// What one call leaves for the test to look at.
struct Seen {
    int32_t result = 0;
    Bytes out;  // the caller's output buffer after the call
};

uint32_t create(FaultLayer& f, uint32_t type, uint32_t subtype) {
    uint32_t h = 0;
    EXPECT_EQ(f.createObject(type, subtype, h), kZepcOk);
    return h;
}

// The last call of each scenario is the one under test, made as kernel call 7.
Seen exportAesKey(FaultLayer& f) {
    const uint32_t h = create(f, 0, 0);
    EXPECT_EQ(f.importSecretKey(h, kAesKey), kZepcOk);
    // The 0xEE fill stays if the output is withheld, which is what the writes-on-failure case
    // expects.
    Seen s{0, Bytes(16, 0xEE)};
    // Must directly precede the call under test: it sets the number that a violation is reported
    // under, while the create and import before it stay outside call 7.
    f.beginCall("ZEPC_ExportSecretKey", 7);
    s.result = f.exportSecretKey(h, s.out);
    return s;
}

Seen encryptBlock(FaultLayer& f) {
    Seen s{0, Bytes(16, 0xEE)};
    // Not const, because encrypt also writes the IV: it leaves the last ciphertext block there.
    Bytes iv(16, 0x11);
    f.beginCall("ZEPC_Encrypt", 7);
    s.result = f.encrypt(4, iv, Bytes(16, 0x22), s.out);
    return s;
}

Seen certificate(FaultLayer& f) {
    const uint32_t pair = create(f, 2, 4);
    EXPECT_EQ(f.generateKeyWithRandoms(pair, Bytes(16, 0), Bytes(256, 0x5A), 4), kZepcOk);
    Seen s{0, Bytes(384, 0xEE)};
    // Kept to compare afterwards: the into-input slip writes into the name buffer it is given, and
    // that write must not reach the caller's bytes.
    const Bytes name(64, 0x61);
    f.beginCall("ZEPC_GenerateCertificateWithRandoms", 7);
    s.result = f.generateCertificateWithRandoms(pair, name, s.out, Bytes(16, 0), Bytes(256, 0x5A), 4);
    EXPECT_EQ(name, Bytes(64, 0x61)) << "the caller's input changed";
    return s;
}

Seen sharedKey(FaultLayer& f) {
    // One pair serves as both sides of the computation, so no second key has to be generated; r,
    // of kind (0,1), receives the result.
    const uint32_t a = create(f, 2, 4), r = create(f, 0, 1);
    EXPECT_EQ(f.generateKeyWithRandoms(a, Bytes(16, 0), Bytes(256, 0x5A), 4), kZepcOk);
    f.beginCall("ZEPC_ComputeSharedKey", 7);
    return {f.computeSharedKey(a, a, r), {}};
}

Seen deletion(FaultLayer& f) {
    const uint32_t h = create(f, 0, 0);
    f.beginCall("ZEPC_DeleteObject", 7);
    return {f.deleteObject(h), {}};
}

Seen secondObject(FaultLayer& f) {
    // Takes handle 16, which the same-handle slip then gives out again. The application still
    // holds it, so the repeat can be noticed.
    create(f, 0, 0);
    uint32_t h = 0;
    f.beginCall("ZEPC_CreateObject", 7);
    return {f.createObject(0, 0, h), {}};
}

Seen firstObject(FaultLayer& f) {
    uint32_t h = 0;
    f.beginCall("ZEPC_CreateObject", 7);
    return {f.createObject(0, 0, h), {}};
}

// Its result says whether the gate got the 20 bytes of a shared key from the object's info.
Seen keyLength(FaultLayer& f) {
    // Kind (0,1) is a shared key of 20 bytes. The length found is turned into a result code so
    // that it fits the common table: info-past-end still yields 20, while odd-kind does not and
    // ends as kZepcInternal.
    const uint32_t h = create(f, 0, 1);
    f.beginCall("ZEPC_ImportSecretKey", 7);
    return {f.secretKeyLength(h) == 20u ? kZepcOk : kZepcInternal, {}};
}

TEST(ZepcInstance, EachSlipIsNamedOnItsCallAndTheResultPassedOn) {
    struct Case {
        const char* slip;
        std::function<Seen(FaultLayer&)> scenario;
        int32_t result;
        const char* note;  // what the call's trace event says
        Bytes out;         // what reached the caller's output (empty: no output)
    };
    Bytes encrypted(16, 0xEE);
    {
        auto healthy = withSlip("");
        // The expected ciphertext comes from a run without a slip, so the before-start case shows
        // that the right output gets through although the library wrote outside the IV buffer.
        encrypted = encryptBlock(*healthy).out;
    }
    const Case cases[] = {
        {"past-end", exportAesKey, kZepcOk, "wrote past the end of its 16-byte output buffer", kAesKey},
        {"before-start", encryptBlock, kZepcOk, "wrote before the start of its 16-byte iv buffer", encrypted},
        {"into-input", certificate, kZepcOk, "wrote into its 64-byte name buffer, an input", {}},
        {"writes-on-failure", exportAesKey, kZepcNoKey, "returned -1005 but wrote into its 16-byte output buffer",
         Bytes(16, 0xEE)},
        {"odd-result", sharedKey, 1, "returned 1, which is no result of the contract", {}},
        {"gate-result", deletion, kZepcBadAddress, "returned -1011 (buffer outside RAM), a result only the gate gives",
         {}},
        {"handle-four", firstObject, kZepcOk, "gave handle 4, the board's own key, to a new object", {}},
        {"same-handle", secondObject, kZepcOk, "gave handle 16, which names an object the application holds", {}},
        {"info-past-end", keyLength, kZepcOk, "wrote past the end of its 4-byte loaded buffer", {}},
        {"odd-kind", keyLength, kZepcInternal, "gave handle 16 the kind (0,9), none of the contract's five", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slip);
        auto f = withSlip(c.slip);
        const Seen seen = c.scenario(*f);
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(f->instance().callNote(), c.note);
        // Exactly one, so the scenario's set-up calls have named nothing and the slip was not
        // counted twice.
        EXPECT_EQ(f->instance().violations(), 1u);
        const std::string first = f->instance().firstViolation();
        EXPECT_TRUE(first.ends_with(" call 7: " + std::string(c.note))) << first;
        if (!c.out.empty()) {
            EXPECT_EQ(seen.out, c.out);
        }
        if (std::string(c.slip) == "into-input") {
            // The certificate's bytes are not fixed in the table, so this checks that the output
            // was delivered at all.
            EXPECT_NE(seen.out, Bytes(384, 0xEE)) << "the certificate came back";
        }
    }
}

TEST(ZepcInstance, LiveObjectsAreCountedAgainstTheObjectsTheApplicationHolds) {
    struct Case {
        const char* slip;
        std::string want;  // "" when they agree
    };
    const Case cases[] = {
        {"", ""},
        {"keeps-deleted", "reports 3 live objects at the end where the application holds 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slip);
        auto f = withSlip(c.slip);
        const uint32_t a = create(*f, 0, 0), b = create(*f, 0, 1);
        // Stays alive to the end. With a and b deleted the application holds 1, while a library
        // that keeps deleted objects still counts 3.
        create(*f, 1, 4);
        f->beginCall("ZEPC_DeleteObject", 1);
        EXPECT_EQ(f->deleteObject(a), kZepcOk);
        EXPECT_EQ(f->deleteObject(b), kZepcOk);
        EXPECT_EQ(f->instance().checkObjects(), c.want);
        // The check can be repeated: the same answer comes back and the violation count does not
        // grow.
        EXPECT_EQ(f->instance().checkObjects(), c.want) << "asked again";
        EXPECT_EQ(f->instance().violations(), c.want.empty() ? 0u : 1u) << "counted once";
        EXPECT_EQ(f->instance().firstViolation(), c.want);
    }
}

// Every operation, the refusals included, on a healthy library: nothing named, every output back.
TEST(ZepcInstance, AHealthyImplementationBreaksNothing) {
    auto f = withSlip("");
    const uint32_t pair = create(*f, 2, 4), pub = create(*f, 1, 4), shared = create(*f, 0, 1), aes = create(*f, 0, 0);
    EXPECT_EQ(f->generateKeyWithRandoms(pair, Bytes(16, 0), Bytes(256, 0x5A), 4), kZepcOk);
    Bytes q(60);
    EXPECT_EQ(f->exportPublicKey(q, pair), kZepcOk);
    EXPECT_EQ(f->importPublicKey(q, pub), kZepcOk);
    EXPECT_EQ(f->computeSharedKey(pair, pub, shared), kZepcOk);
    Bytes key(20, 0xEE);
    EXPECT_EQ(f->exportSecretKey(shared, key), kZepcOk);
    EXPECT_NE(key, Bytes(20, 0xEE));
    EXPECT_EQ(f->importSecretKey(aes, kAesKey), kZepcOk);
    Bytes iv(16, 1), data(48, 2);
    EXPECT_EQ(f->encrypt(aes, iv, data, data), kZepcOk) << "in place";
    // Input and output are the same 48 bytes. Afterwards iv equals bytes 32 to 47 of the
    // ciphertext, the value a following call would chain from.
    EXPECT_EQ(Bytes(data.end() - 16, data.end()), iv);
    Bytes cert(384, 0xEE);
    EXPECT_EQ(f->generateCertificateWithRandoms(pair, Bytes(64, 0x61), cert, Bytes(16, 0), Bytes(256, 0x5A), 4), kZepcOk);
    EXPECT_NE(cert, Bytes(384, 0xEE));
    EXPECT_EQ(f->describeObject(shared), "(0,1) shared key, loaded");
    // Refusals write nothing.
    Bytes out(30, 0xEE);
    // pub is a public key object, so asking it for a secret key is refused by kind. out must keep
    // its fill, which is checked below.
    EXPECT_EQ(f->exportSecretKey(pub, out), kZepcWrongKind);
    EXPECT_EQ(f->exportSecretKey(99, {}), kZepcBadHandle);
    Bytes shortBlock(15, 0);
    // 15 bytes are not a whole 16-byte block.
    EXPECT_EQ(f->encrypt(aes, iv, shortBlock, shortBlock), kZepcBadLength);
    EXPECT_EQ(out, Bytes(30, 0xEE));
    for (uint32_t h : {pair, pub, shared, aes}) EXPECT_EQ(f->deleteObject(h), kZepcOk);
    EXPECT_EQ(f->deleteObject(pair), kZepcBadHandle);
    EXPECT_EQ(f->instance().checkObjects(), "");
    // Refusals such as kZepcWrongKind are results of the contract, so the ones above count as no
    // violation.
    EXPECT_EQ(f->instance().violations(), 0u) << f->instance().firstViolation();
}

}  // namespace
}  // namespace iop
