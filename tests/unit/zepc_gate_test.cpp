// The kernel's side of the crypto service's trap calls, driven without a CPU: buffers checked
// against RAM before anything is read or written, the handle stored big-endian, trace events that
// carry the call but no key bytes, return overrides and unknown service numbers.
#include "sim/kernel/kernel.h"
#include "sim/trace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/kernel/fault_layer.h"

namespace iop {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kSize = 0x1000;
constexpr uint32_t kEnd = kBase + kSize;
constexpr uint32_t kOutside = 0x20000000;

// Where the cases keep their buffers.
constexpr uint32_t kHandleAt = kBase + 0x000;
constexpr uint32_t kKeyAt = kBase + 0x010;  // up to 30 bytes
constexpr uint32_t kIvAt = kBase + 0x040;
constexpr uint32_t kDataAt = kBase + 0x060;
constexpr uint32_t kOutAt = kBase + 0x080;
constexpr uint32_t kNameAt = kBase + 0x100;
constexpr uint32_t kRandomsAt = kBase + 0x200;
constexpr uint32_t kCertAt = kBase + 0x400;

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const Bytes kAesKey = fromHex("5e11b6189b98de75c6ebadf2ee7b8202");
const Bytes kPrivateKey = fromHex("0052784ca5eb78c6bcec91c80da7ba013192a4623fe5a423f64f18796dfe");  // below n
const Bytes kSharedKey = fromHex("368115fe5bc525fed9e1c0e8c95e2c9f77b0be4a");

class FakeMemory : public GuestMemory {
public:
    // 0xEE marks bytes that have not been written, which lets a case tell an untouched output from
    // a written one.
    Bytes bytes = Bytes(kSize, 0xEE);

    // An empty span means the range is not wholly in RAM. The sum is made in 64 bits so that a
    // large len cannot wrap round to a small end: kEnd - 8 with len 16 ends at 0x10001008, past
    // 0x10001000, and is refused.
    std::span<uint8_t> span(uint32_t addr, uint32_t len) override {
        if (addr < kBase || uint64_t(addr) + len > kEnd) return {};
        return {bytes.data() + (addr - kBase), len};
    }
    void put(uint32_t addr, const Bytes& b) { std::copy(b.begin(), b.end(), bytes.begin() + (addr - kBase)); }
    Bytes get(uint32_t addr, size_t n) const {
        return Bytes(bytes.begin() + (addr - kBase), bytes.begin() + (addr - kBase) + n);
    }
};

// A kernel with the board's own crypto service over a page of fake RAM.
struct Gate {
    FakeMemory memory;
    Trace trace;
    FaultLayer crypto{ServiceSettings{}};
    // Initialised from the three members above, so it must stay declared after them: members are
    // constructed in declaration order and destroyed in reverse.
    Kernel kernel{memory, trace, crypto};

    // Events are kept from the start because the cases read them back with trace.events(). The key
    // area is left to withSecret.
    Gate() {
        trace.keepInMemory();
        memory.put(kIvAt, Bytes(16, 0x24));
        memory.put(kDataAt, Bytes(16, 0x42));
        memory.put(kNameAt, Bytes(64, 0x61));
        memory.put(kRandomsAt, Bytes(256, 0x5A));
    }
    int32_t call(uint32_t number, const std::vector<uint32_t>& args) {
        KernelCall c;
        c.number = number;
        c.pc = 0x10010000;
        c.argc = unsigned(args.size());
        std::copy(args.begin(), args.end(), c.args.begin());
        return kernel.call(c);
    }
    // The handle comes back through RAM, so it is read from kHandleAt as a big-endian word, and
    // the next create overwrites it there. EXPECT does not stop the test: after a refusal the
    // value returned is just what RAM held, 0xEEEEEEEE on a fresh page.
    uint32_t create(uint32_t type, uint32_t subtype) {
        EXPECT_EQ(call(ZEPC_CreateObject, {kHandleAt, type, subtype}), kZepcOk);
        return loadBe32(memory.get(kHandleAt, 4).data());
    }
    // The import call carries the key's address as its seventh word and no length, so the length
    // has to follow from the object's kind and key must have the size that kind expects. The bytes
    // must be in RAM before the call.
    uint32_t withSecret(uint32_t type, uint32_t subtype, const Bytes& key) {
        const uint32_t h = create(type, subtype);
        memory.put(kKeyAt, key);
        EXPECT_EQ(call(ZEPC_ImportSecretKey, {h, 0, 0, 0, 0, 0, kKeyAt}), kZepcOk);
        return h;
    }
    const nlohmann::ordered_json& lastEvent() const { return trace.events().back(); }
};

TEST(ZepcGate, BufferOutsideRamIsRefusedBeforeTheServiceRuns) {
    struct Case {
        const char* name;
        uint32_t number;
        uint32_t straddling;  // an address where the buffer starts in RAM and runs past its end
        uint32_t good;        // an address where the same call succeeds
        // Makes the objects the call needs and gives its argument words with the buffer at addr.
        std::function<std::vector<uint32_t>(Gate&, uint32_t addr)> args;
    };
    // The straddling addresses miss by a few bytes: a 16-byte key at kEnd - 15 runs over by one, a
    // 384-byte certificate at kEnd - 380 by four. For the shared key, kEnd - 18 has room for 16
    // bytes but not 20, so a check made with the AES length would let it pass. Handle 4 in the
    // Encrypt cases needs no object made first.
    const Case cases[] = {
        {"CreateObject handle address", ZEPC_CreateObject, kEnd - 2, kHandleAt,
         [](Gate&, uint32_t a) { return std::vector<uint32_t>{a, 0, 0}; }},
        {"Encrypt output", ZEPC_Encrypt, kEnd - 8, kOutAt,
         [](Gate&, uint32_t a) { return std::vector<uint32_t>{4, kIvAt, kDataAt, 16, a}; }},
        {"Encrypt IV", ZEPC_Encrypt, kEnd - 8, kIvAt,
         [](Gate&, uint32_t a) { return std::vector<uint32_t>{4, a, kDataAt, 16, kOutAt}; }},
        {"ExportSecretKey output of an AES key (16 bytes)", ZEPC_ExportSecretKey, kEnd - 15, kOutAt,
         [](Gate& g, uint32_t a) { return std::vector<uint32_t>{g.withSecret(0, 0, kAesKey), 0, 0, 0, 0, 0, a}; }},
        {"ExportSecretKey output of a shared key (20 bytes)", ZEPC_ExportSecretKey, kEnd - 18, kOutAt,
         [](Gate& g, uint32_t a) { return std::vector<uint32_t>{g.withSecret(0, 1, kSharedKey), 0, 0, 0, 0, 0, a}; }},
        {"GenerateCertificateWithRandoms certificate", ZEPC_GenerateCertificateWithRandoms, kEnd - 380, kCertAt,
         [](Gate& g, uint32_t a) {
             return std::vector<uint32_t>{g.withSecret(0, 4, kPrivateKey), kNameAt, a, kIvAt, kRandomsAt, 4};
         }},
    };
    for (const Case& c : cases) {
        for (const uint32_t addr : {kOutside, c.straddling, c.good}) {
            SCOPED_TRACE(fmt::format("{} at 0x{:08x}", c.name, addr));
            Gate g;
            const std::vector<uint32_t> args = c.args(g, addr);
            // Taken after c.args has run, since withSecret itself creates an object and writes its
            // handle and key to RAM; an earlier snapshot would blame those changes on the call
            // under test.
            const Bytes before = g.memory.bytes;
            const uint32_t objects = g.crypto.liveObjects();
            const int32_t r = g.call(c.number, args);
            EXPECT_EQ(g.lastEvent()["result"], r);
            if (addr == c.good) {
                // Success here shows that the refusals at the other two addresses come from the
                // address alone.
                EXPECT_EQ(r, kZepcOk) << "the case's set-up is wrong";
                continue;
            }
            EXPECT_EQ(r, kZepcBadAddress);
            EXPECT_TRUE(g.memory.bytes == before) << "memory was written";
            // For CreateObject this rules out an object left behind under a handle the caller was
            // not given.
            EXPECT_EQ(g.crypto.liveObjects(), objects);
        }
    }
}

TEST(ZepcGate, CreateObjectStoresTheHandleBigEndianAtAnyByteAddress) {
    Gate g;
    const uint32_t at = kHandleAt + 1;
    EXPECT_EQ(g.call(ZEPC_CreateObject, {at, 0, 4}), kZepcOk);
    // Six bytes are read around the four stored at offset 1, so the 0xEE at either end shows that
    // neither neighbour was touched. The first handle is 16, stored as 00 00 00 10; the next
    // create gives 17.
    EXPECT_EQ(g.memory.get(kHandleAt, 6), (Bytes{0xEE, 0x00, 0x00, 0x00, 0x10, 0xEE}));
    EXPECT_EQ(g.lastEvent()["decoded"]["handle"], 16);
    EXPECT_EQ(g.call(ZEPC_CreateObject, {at, 0, 0}), kZepcOk);
    EXPECT_EQ(g.memory.get(kHandleAt, 6), (Bytes{0xEE, 0x00, 0x00, 0x00, 0x11, 0xEE}));

    // A refused kind stores nothing.
    EXPECT_EQ(g.call(ZEPC_CreateObject, {kOutAt, 3, 3}), kZepcUnknownKind);
    EXPECT_EQ(g.memory.get(kOutAt, 4), Bytes(4, 0xEE));
}

// Every text a trace could show a key as: hex of the whole key, of each byte pair and word, the
// words in decimal, and the bytes as a decimal list.
std::vector<std::string> renderingsOf(const Bytes& key) {
    std::string lower, upper, spaced, decimals;
    for (size_t i = 0; i < key.size(); ++i) {
        lower += fmt::format("{:02x}", key[i]);
        upper += fmt::format("{:02X}", key[i]);
        spaced += fmt::format("{}{:02x}", i ? " " : "", key[i]);
    }
    std::vector<std::string> out = {lower, upper, spaced};
    // Whole words only: a 30-byte key gives seven, and its last two bytes are covered just by the
    // whole-key texts. The first word of kAesKey is looked for as "5e9680e3", "1586921699" and
    // "94,150,128,227", without spaces because dump() with no indent writes none.
    for (size_t i = 0; i + 4 <= key.size(); i += 4) {
        const uint32_t w = loadBe32(&key[i]);
        out.push_back(fmt::format("{:08x}", w));
        out.push_back(fmt::format("{}", w));
        out.push_back(fmt::format("{},{},{},{}", key[i], key[i + 1], key[i + 2], key[i + 3]));
    }
    return out;
}

TEST(ZepcGate, EventsCarryArgumentsAndResultButNeverKeyBytes) {
    Gate g;
    const uint32_t aes = g.withSecret(0, 0, kAesKey);
    const uint32_t priv = g.withSecret(0, 4, kPrivateKey);
    EXPECT_EQ(g.lastEvent()["name"], "ZEPC_ImportSecretKey");
    EXPECT_EQ(g.lastEvent()["n"], ZEPC_ImportSecretKey);
    // The key appears here just as its address, kKeyAt. The import is the last event because
    // withSecret makes it after the create.
    EXPECT_EQ(g.lastEvent()["args"], (std::vector<uint32_t>{priv, 0, 0, 0, 0, 0, kKeyAt}));
    EXPECT_EQ(g.lastEvent()["result"], kZepcOk);

    EXPECT_EQ(g.call(ZEPC_ExportSecretKey, {aes, 0, 0, 0, 0, 0, kOutAt}), kZepcOk);
    // Shows that the real key went through the call, so the search below has something it could
    // find.
    EXPECT_EQ(g.memory.get(kOutAt, 16), kAesKey);
    EXPECT_EQ(g.lastEvent()["args"], (std::vector<uint32_t>{aes, 0, 0, 0, 0, 0, kOutAt}));
    EXPECT_EQ(g.call(ZEPC_ExportSecretKey, {priv, 0, 0, 0, 0, 0, kOutAt}), kZepcOk);
    EXPECT_EQ(g.memory.get(kOutAt, 30), kPrivateKey);
    EXPECT_EQ(g.call(ZEPC_Encrypt, {aes, kIvAt, kDataAt, 16, kOutAt}), kZepcOk);
    EXPECT_EQ(g.lastEvent()["args"], (std::vector<uint32_t>{aes, kIvAt, kDataAt, 16, kOutAt}));
    EXPECT_EQ(g.call(ZEPC_Encrypt, {4, kIvAt, kDataAt, 16, kOutAt}), kZepcOk);

    // A refusal is traced with its value.
    EXPECT_EQ(g.call(ZEPC_ExportSecretKey, {0x77, 0, 0, 0, 0, 0, kOutAt}), kZepcBadHandle);
    EXPECT_EQ(g.lastEvent()["result"], kZepcBadHandle);

    std::vector<std::string> secrets = renderingsOf(kAesKey);
    for (const std::string& s : renderingsOf(kPrivateKey)) secrets.push_back(s);
    // Covers the whole run, set-up calls included, not just the last event.
    for (const auto& ev : g.trace.events()) {
        const std::string dump = ev.dump();
        for (const std::string& s : secrets) EXPECT_EQ(dump.find(s), std::string::npos) << s << " in " << dump;
    }
}

TEST(ZepcGate, ReturnOverrideReplacesExactlyTheGivenCallAndTheServiceDoesNotRun) {
    Gate g;
    // The fields are the service, which of its calls to replace, counted from 1, and the value to
    // return instead.
    g.kernel.addOverride({ZEPC_CreateObject, 2, -77});
    EXPECT_EQ(g.call(ZEPC_CreateObject, {kHandleAt, 0, 0}), kZepcOk);
    EXPECT_EQ(g.memory.get(kHandleAt, 4), (Bytes{0, 0, 0, 0x10}));

    // Clears the 0x10 left by the first call, so that a store by the overridden call would show.
    g.memory.put(kHandleAt, Bytes(4, 0xEE));
    EXPECT_EQ(g.call(ZEPC_CreateObject, {kHandleAt, 0, 0}), -77);
    EXPECT_EQ(g.memory.get(kHandleAt, 4), Bytes(4, 0xEE));
    // This is the object from the first call; the board's own key under handle 4 is not counted.
    EXPECT_EQ(g.crypto.liveObjects(), 1u);
    EXPECT_TRUE(g.lastEvent().contains("fault"));
    EXPECT_EQ(g.lastEvent()["result"], -77);

    // The third call runs again and takes the next handle: the overridden call created none.
    EXPECT_EQ(g.call(ZEPC_CreateObject, {kHandleAt, 0, 0}), kZepcOk);
    EXPECT_EQ(g.memory.get(kHandleAt, 4), (Bytes{0, 0, 0, 0x11}));
    EXPECT_FALSE(g.lastEvent().contains("fault"));
    EXPECT_EQ(g.crypto.liveObjects(), 2u);
    EXPECT_EQ(g.kernel.callCount(ZEPC_CreateObject), 3u);
    // Another service's second call is not touched.
    EXPECT_EQ(g.call(ZEPC_DeleteObject, {0x10}), kZepcOk);
    EXPECT_EQ(g.call(ZEPC_DeleteObject, {0x11}), kZepcOk);
    EXPECT_EQ(g.crypto.liveObjects(), 0u);
}

TEST(ZepcGate, NumbersWithoutAServiceGetNoService) {
    struct Case {
        uint32_t number;
        const char* name;
    };
    const Case cases[] = {
        {0x74, "service 0x74"},
        {0x7F, "service 0x7f"},
        {ZEP_CreateThread, "ZEP_CreateThread"},
        {ZEPC_Decrypt, "ZEPC_Decrypt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate g;
        const Bytes before = g.memory.bytes;
        EXPECT_EQ(g.call(c.number, {kHandleAt, 0, 0, 0}), kNoService);
        // A number with a known name is traced under it even though no service answers, as for
        // ZEPC_Decrypt; the others show as lower-case hex, 0x7F as "service 0x7f".
        EXPECT_EQ(g.lastEvent()["name"], c.name);
        EXPECT_EQ(g.lastEvent()["result"], kNoService);
        EXPECT_TRUE(g.memory.bytes == before);
    }
}

}  // namespace
}  // namespace iop
