/*
 * Runs GF(2^233) arithmetic on one of two implementations, portable or PCLMULQDQ. The field
 * templates are instantiated once per path as kernels, and the public functions pick a kernel from
 * the cached CPU answer or from the path the caller names. Inversion also reads two tables of
 * repeated squarings, built at first use from plain mul and sqr, so building one never calls for
 * an inversion. Byte conversion is the same on both paths.
 */
#include "sim/curve/gf233.h"

#include <memory>

#include "sim/curve/gf233_inline.h"

namespace iop::gf233 {

namespace {

#ifdef IOP_GF233_X86
bool detectClmul() {
    __builtin_cpu_init();
    // SSSE3 is required too, since the squares use PSHUFB and the kernels are compiled for both
    // features; a CPU with only one of them takes the portable path.
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}
#else
bool detectClmul() { return false; }
#endif

// One operation on a path, each compiled into a kernel of its own below.
template <class F>
Fe mulOn(const Fe& a, const Fe& b) {
    return F::store(F::mul(F::load(a), F::load(b)));
}
template <class F>
Fe sqrOn(const Fe& a) {
    return F::store(F::sqr(F::load(a)));
}
template <class F>
Fe invOn(const Fe& a) {
    return F::store(inverse<F>(F::load(a)));
}

IOP_GF233_KERNEL Fe mulPortable(const Fe& a, const Fe& b) { return mulOn<PortableField>(a, b); }
IOP_GF233_KERNEL Fe sqrPortable(const Fe& a) { return sqrOn<PortableField>(a); }
IOP_GF233_KERNEL Fe invPortable(const Fe& a) { return invOn<PortableField>(a); }
#ifdef IOP_GF233_X86
IOP_GF233_CLMUL_KERNEL Fe mulClmul(const Fe& a, const Fe& b) { return mulOn<ClmulField>(a, b); }
IOP_GF233_CLMUL_KERNEL Fe sqrClmul(const Fe& a) { return sqrOn<ClmulField>(a); }
IOP_GF233_CLMUL_KERNEL Fe invClmul(const Fe& a) { return invOn<ClmulField>(a); }
IOP_GF233_CLMUL_KERNEL Wide mulWideClmul(const Fe& a, const Fe& b) {
    return ClmulField::toWide(ClmulField::mulWide(ClmulField::load(a), ClmulField::load(b)));
}
IOP_GF233_CLMUL_KERNEL Wide sqrWideClmul(const Fe& a) {
    return ClmulField::toWide(ClmulField::sqrWide(ClmulField::load(a)));
}
#endif

// The table of a -> a^(2^n): the image of z^j is y^j with y = z^(2^n); the other entries are
// sums of those.
std::unique_ptr<const SquaringTable> buildSquaringTable(int n) {
    auto table = std::make_unique<SquaringTable>();
    const Fe y = sqrn(Fe{{2, 0, 0, 0}}, n);
    Fe image = one();
    // Fills the entries for single bits first: j = 5 goes to entry[1][2]. After each step image is
    // y^(j + 1), already reduced by mul.
    for (int j = 0; j < 4 * SquaringTable::kDigits; ++j) {
        table->entry[j / 4][1 << (j % 4)] = image;
        image = mul(image, y);
    }
    // The map is additive, so v splits into its lowest bit and the rest: v = 6 adds entries 4 and
    // 2. The rest is smaller than v, so ascending order finds it filled. Entry 0 stays zero.
    for (auto& digit : table->entry)
        for (unsigned v = 1; v < 16; ++v)
            if (v & (v - 1)) digit[v] = add(digit[v & (v - 1)], digit[v & (0 - v)]);
    return table;
}

}  // namespace

const SquaringTable& squaringTable29() {
    static const std::unique_ptr<const SquaringTable> table = buildSquaringTable(29);
    return *table;
}

const SquaringTable& squaringTable58() {
    static const std::unique_ptr<const SquaringTable> table = buildSquaringTable(58);
    return *table;
}

bool available(Path path) {
    // A function-local static, so the CPU is queried once and concurrent first calls are safe.
    static const bool clmul = detectClmul();
    return path == Path::Portable || clmul;
}

Path cpuPath() {
    static const Path path = available(Path::Clmul) ? Path::Clmul : Path::Portable;
    return path;
}

const char* pathName(Path path) { return path == Path::Clmul ? "PCLMULQDQ" : "portable"; }

Fe reduce(const Wide& c) { return PortableField::reduce(c); }

Fe mul(const Fe& a, const Fe& b) {
#ifdef IOP_GF233_X86
    if (cpuPath() == Path::Clmul) return mulClmul(a, b);
#endif
    return mulPortable(a, b);
}

Fe sqr(const Fe& a) {
#ifdef IOP_GF233_X86
    if (cpuPath() == Path::Clmul) return sqrClmul(a);
#endif
    return sqrPortable(a);
}

Fe sqrn(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = sqr(a);
    return a;
}

Fe inv(const Fe& a) { return inv(a, cpuPath()); }

Fe inv(const Fe& a, Path path) {
#ifdef IOP_GF233_X86
    if (path == Path::Clmul) return invClmul(a);
#endif
    (void)path;
    return invPortable(a);
}

Wide mulWide(const Fe& a, const Fe& b, Path path) {
#ifdef IOP_GF233_X86
    if (path == Path::Clmul) return mulWideClmul(a, b);
#endif
    (void)path;
    return PortableField::mulWide(a, b);
}

Wide sqrWide(const Fe& a, Path path) {
#ifdef IOP_GF233_X86
    if (path == Path::Clmul) return sqrWideClmul(a);
#endif
    (void)path;
    return PortableField::sqrWide(a);
}

bool fromBytes(const uint8_t* bytes, Fe& out) {
    Fe v;
    for (int i = 0; i < kBytes; ++i) {
        // Byte 0 is the most significant and starts at bit 232, which is bit 40 of word 3; byte 29
        // starts at bit 0.
        const int bit = 8 * (kBytes - 1 - i);
        v.w[size_t(bit / 64)] |= uint64_t(bytes[i]) << (bit % 64);
    }
    // Bit 233 is bit 41 of word 3. A first byte of 2 sets it and is refused, leaving out
    // untouched.
    if (v.w[3] >> (kBits - 192)) return false;
    out = v;
    return true;
}

void toBytes(const Fe& a, uint8_t* bytes) {
    for (int i = 0; i < kBytes; ++i) {
        const int bit = 8 * (kBytes - 1 - i);
        bytes[i] = uint8_t(a.w[size_t(bit / 64)] >> (bit % 64));
    }
}

}  // namespace iop::gf233
