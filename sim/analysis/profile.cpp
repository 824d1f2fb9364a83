/*
 * Turns a run of guest blocks into a call tree with costs, working one block behind. onBlock keeps
 * the announced block pending; the next one's instruction count tells how much of it ran. enter
 * then compares its address with where and how the block before it ended and moves a shadow stack,
 * and commit charges the frame on top. Inclusive costs are differences of running totals between
 * push and pop. ProfileMap supplies functions, code words and lines; snapshot closes the open
 * frames on a copy of the state and builds the Profile from it.
 */
#include "sim/analysis/profile.h"

#include <algorithm>
#include <cxxabi.h>

#include <fmt/format.h>

#include "runtime/vio.h"
#include "sim/cpu/guest_memory.h"
#include "sim/kernel/services.h"

namespace iop {

namespace {

// A program whose returns the profile cannot match (or that recurses without end) stops growing
// the shadow stack here; its further calls are counted in the frame at the limit.
constexpr size_t kMaxDepth = size_t(1) << 16;
// Returns (and jumps back into a function on the stack) are matched against this many frames from
// the top, so that a program whose returns never match costs no more per block than a shallow one.
constexpr size_t kReturnSearch = 256;
constexpr uint32_t kNone = UINT32_MAX;
// reset puts this node in first, as its own parent, so loops over real nodes start at 1.
constexpr uint32_t kRootNode = 0;

// a lands in the high half and b in the low one; snapshot takes the device keys apart again in
// that order.
uint64_t key(uint32_t a, uint32_t b) { return uint64_t(a) << 32 | b; }

std::string demangled(const std::string& name) {
    int status = 0;
    // The result is a malloc'd buffer that the caller frees. A plain C name gives a nonzero status
    // and is kept as it is.
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    // A folded stack separates its frames with ';' and ends in a space and its count.
    std::replace(out.begin(), out.end(), ';', ':');
    return out;
}

// Null for an unlisted number, which hostFn then prints in hex. The two exits stand outside the
// macro's list; a number in both would be a duplicate case and not compile.
const char* semihostingName(uint32_t number) {
    switch (number) {
#define IOP_HOST_CALL_NAME(n, stub, operation) \
    case n: return #operation;
        IOP_HOST_CALLS(IOP_HOST_CALL_NAME)
#undef IOP_HOST_CALL_NAME
    case 0x18: return "SYS_EXIT";
    case 0x20: return "SYS_EXIT_EXTENDED";
    }
    return nullptr;
}

}  // namespace

ControlFlow classifyArm(uint32_t w) {
    // Must come first: the tests below mask the condition bits off, so a blx such as 0xFA000000
    // would pass for a plain b. A conditional bl or b is classified as if taken; enter finds out
    // from the next address whether it was.
    if ((w >> 28) == 0xF) return (w & 0x0E000000) == 0x0A000000 ? ControlFlow::Call : ControlFlow::None;  // blx imm
    if ((w & 0x0F000000) == 0x0B000000) return ControlFlow::Call;                                         // bl
    if ((w & 0x0F000000) == 0x0A000000) return ControlFlow::Branch;                                       // b
    if ((w & 0x0FFFFFF0) == 0x012FFF30) return ControlFlow::Call;                                         // blx reg
    if ((w & 0x0FFFFFF0) == 0x012FFF10) return ControlFlow::Indirect;                                     // bx
    // Bits 27:25 are 100, bit 20 is the load and bit 15 is pc in the register list: pop {r4, pc},
    // 0xE8BD8010, masks to 0x08108000.
    if ((w & 0x0E108000) == 0x08108000) return ControlFlow::Indirect;                                     // ldm with pc
    const uint32_t rd = (w >> 12) & 0xF;
    // With bits 25 and 4 both set the word is no ldr, whatever its rd field holds.
    if ((w & 0x0C100000) == 0x04100000 && rd == 15 && (w & 0x02000010) != 0x02000010)
        return ControlFlow::Indirect;  // ldr pc
    // Data processing into pc (mov pc, lr; add pc, ...): not a multiply or an extra load/store
    // (bits 7 and 4 set), not a compare, which writes no register.
    const uint32_t opcode = (w >> 21) & 0xF;
    const bool dataProcessing =
        (w & 0x0E000000) == 0x02000000 || ((w & 0x0E000000) == 0 && (w & 0x90) != 0x90);
    // This range also takes in msr, whose rd field is all ones: msr cpsr_f, r0 is 0xE128F000, with
    // opcode 9 and rd 15, and would otherwise read as a jump. mov pc, lr (0xE1A0F00E) has opcode
    // 13 and gets through.
    const bool compare = opcode >= 8 && opcode <= 11;
    return dataProcessing && rd == 15 && !compare ? ControlFlow::Indirect : ControlFlow::None;
}

ControlFlow classifyThumb(uint16_t h) {
    if ((h & 0xF800) == 0xF800 || (h & 0xF800) == 0xE800) return ControlFlow::Call;  // bl / blx suffix
    if ((h & 0xF800) == 0xE000) return ControlFlow::Branch;                           // b
    // Condition 15 in this encoding is swi, and 14 is no branch either; both end up as None.
    if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 0xE) return ControlFlow::Branch;   // b<cond>
    if ((h & 0xFF80) == 0x4780) return ControlFlow::Call;                             // blx reg
    if ((h & 0xFF80) == 0x4700) return ControlFlow::Indirect;                         // bx
    if ((h & 0xFF00) == 0xBD00) return ControlFlow::Indirect;                         // pop {..., pc}
    // mov pc, rm and add pc, rm (high registers): rd is bit 7 and bits 2:0.
    const bool hiOp = (h & 0xFF00) == 0x4600 || (h & 0xFF00) == 0x4400;
    // mov pc, lr is 0x46F7: the low bits give 7, bit 7 gives 8, together 15.
    if (hiOp && ((h & 7) | ((h >> 4) & 8)) == 15) return ControlFlow::Indirect;
    return ControlFlow::None;
}

std::shared_ptr<const ProfileMap> ProfileMap::build(const Image& image, std::span<const uint8_t> elfFile,
                                                    std::string& warning) {
    auto map = std::make_shared<ProfileMap>();
    // A symbol without a size would cover no address. Bit 0 of a value marks Thumb code and is no
    // part of the address: value 0x8001 with size 0x10 covers 0x8000 up to, not including, 0x8010.
    for (const Symbol& s : image.symbols)
        if (s.type == Symbol::Type::Function && s.size > 0)
            map->functions_.push_back({demangled(s.name), s.value & ~1u, (s.value & ~1u) + s.size});
    // functionAt searches by halves and needs this order. Being stable, the sort keeps aliases of
    // one entry in symbol-table order, and functionAt lands on the last of them.
    std::stable_sort(map->functions_.begin(), map->functions_.end(),
                     [](const Function& a, const Function& b) { return a.entry < b.entry; });
    if (map->functions_.empty())
        warning = "has no function symbols (stripped?): code is named by the address it was called at";
    // Starting with lo above hi lets an image without executable segments fail the test below;
    // base and size then stay 0 and the profiler keeps its blocks in the map for outside
    // addresses.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const Segment& s : image.segments) {
        if (!s.executable) continue;
        lo = std::min(lo, s.vaddr);
        hi = std::max(hi, s.vaddr + s.memsz);
        map->code_.push_back({s.vaddr, s.bytes});
    }
    if (lo < hi) {
        map->codeBase_ = lo & ~1u;
        // Rounded up to whole halfwords, since the profiler has one slot per halfword: from
        // 0x8000, an end of 0x8101 gives size 0x102 and an end of 0x8100 gives 0x100.
        map->codeSize_ = (hi - map->codeBase_ + 1) & ~1u;
    }
    CoverageMapResult lines = CoverageMap::load(elfFile, image);
    // A failed load is no error here: lines_ stays null and lineAt answers with an unknown line.
    if (auto* p = std::get_if<std::shared_ptr<const CoverageMap>>(&lines)) map->lines_ = *p;
    return map;
}

// Finds the first function that starts after addr and steps back one. With functions at
// 0x8000-0x8010 and 0x8020, address 0x8014 steps back to the first, lies past its end and gives
// -1.
int32_t ProfileMap::functionAt(uint32_t addr) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), addr,
                               [](uint32_t a, const Function& f) { return a < f.entry; });
    if (it == functions_.begin()) return -1;
    --it;
    return addr < it->end ? int32_t(it - functions_.begin()) : -1;
}

ProfileMap::Line ProfileMap::lineAt(uint32_t addr) const {
    if (!lines_ || addr < lines_->base() || addr - lines_->base() >= lines_->size()) return {};
    // The table has one entry per halfword, hence the division by 2.
    const CoverageMap::LineRef r = lines_->lines()[(addr - lines_->base()) / 2];
    return {r.file, r.line};
}

const std::vector<std::string>& ProfileMap::lineFiles() const {
    // A reference is returned, so the empty list has to outlive the call.
    static const std::vector<std::string> none;
    return lines_ ? lines_->files() : none;
}

// Reads the ELF's bytes, big-endian in both widths, and not the board's memory. out is left alone
// when no single segment holds the full width.
bool ProfileMap::code(uint32_t addr, unsigned width, uint32_t& out) const {
    for (const auto& [base, bytes] : code_) {
        if (addr < base || addr - base + width > bytes.size()) continue;
        const uint8_t* p = bytes.data() + (addr - base);
        out = width == 4 ? loadBe32(p) : uint32_t(p[0] << 8 | p[1]);
        return true;
    }
    return false;
}

// map_ has to be initialized first, since the code range and the slot count are read through it.
// slots_ is not resized afterwards: the pending block and the state keep pointers into it.
Profiler::Profiler(std::shared_ptr<const ProfileMap> map, Cpu& cpu, InstructionCount& count)
    : map_(std::move(map)),
      cpu_(cpu),
      count_(count),
      codeBase_(map_->codeBase()),
      codeSize_(map_->codeSize()),
      slots_(codeSize_ / 2) {
    reset();
}

ControlFlow Profiler::flowAt(uint32_t end, bool thumb, uint32_t& site) const {
    const unsigned width = thumb ? 2 : 4;
    uint32_t insn = 0;
    // Set before the early return, so the caller gets a site even for code the ELF does not hold.
    site = end - width;
    if (!map_->code(end - width, width, insn)) return ControlFlow::None;
    const ControlFlow flow = thumb ? classifyThumb(uint16_t(insn)) : classifyArm(insn);
    // A Thumb bl/blx is a pair: its call is made at its first half.
    if (thumb && flow == ControlFlow::Call && (insn & 0xE800) == 0xE800) site = end - 4;
    return flow;
}

Profiler::Slot& Profiler::initSlot(Slot& s, uint32_t address, uint32_t size) {
    // The same start with another size (a single step, code written again): the old block's runs
    // are kept as they ran.
    if (s.count) state_.extra[{address, s.size, uint32_t(s.fn)}] += s.count;
    // Also drops the call cache, which belonged to the old block's end.
    s = Slot{};
    s.size = size;
    s.thumb = count_.thumbBlock(address);
    // commit compares this with the instructions that really ran: 12 bytes are 3 ARM instructions
    // or 6 Thumb ones.
    s.n = size / (s.thumb ? 2 : 4);
    s.end = address + size;
    s.fn = map_->functionAt(address);
    s.flow = flowAt(s.end, s.thumb, s.site);
    return s;
}

void Profiler::commitLive(uint64_t before) { commit(state_, *pending_, before, true); }

// The block announced here has not run yet. What gets settled is the one before it: before minus
// that block's own before is the number of its instructions that ran.
void Profiler::onBlock(uint32_t address, uint32_t size, uint64_t before) {
    if (pending_) [[likely]] {
        // Most blocks ran whole and stay in the function before them: only their count.
        State& st = state_;
        Slot& p = *pending_->slot;
        const bool moved = pending_->address != st.lastEnd;
        // A recursive call, or the return from one, lands in the same function, so comparing
        // functions alone would miss it. A call not taken runs on at lastEnd, has not moved and
        // may use the short path.
        const bool call = moved && (st.lastFlow == ControlFlow::Call || st.lastFlow == ControlFlow::Indirect);
        // A block without a symbol has fn -1, which becomes UINT32_MAX here, matches no frame and
        // so goes through commit.
        if (!pending_->entered && before - pending_->before == p.n && !call && !st.stack.empty() &&
            uint32_t(p.fn) == st.stack.back().fn) [[likely]] {
            st.nodes[st.stack.back().node].self[kInstructions] += p.n;
            ++p.count;
            // These four fields must end up as commit leaves them after a whole block, because the
            // next transition is judged from them.
            st.lastEnd = p.end;
            st.lastFlow = p.flow;
            st.lastSite = p.site;
            st.lastSlot = &p;
        } else {
            commitLive(before);
        }
    }
    // Looked up only after the block before is settled: a changed size makes initSlot overwrite
    // the slot, and that may be the one pending_ pointed to.
    Slot& s = slot(address, size);
    // Read now because the block may change LR before it is committed. Only a frame at the stack's
    // root needs it; the others take their return address from the call.
    const uint32_t lr = state_.stack.empty() ? cpu_.reg(UC_ARM_REG_LR) & ~1u : kNoAddress;
    pendingStore_ = Pending{&s, address, before, lr, false};
    pending_ = &pendingStore_;
}

// A reading of the three running totals. push stores one in the frame, and pop charges the
// difference to a later one.
ProfileCost Profiler::costAt(const State& st, uint64_t instructions) {
    return {instructions, st.hostCalls, st.deviceAccesses};
}

// Functions without a symbol are numbered on from the symbol table, in one sequence with the host
// calls: with 100 symbols and 2 names, the next is 102 and its name is names[2]. names and fns
// must therefore grow together.
uint32_t Profiler::fnFor(State& st, int32_t fn, uint32_t address) const {
    if (fn >= 0) return uint32_t(fn);
    auto [it, added] = st.pseudo.try_emplace(address, uint32_t(map_->functions().size() + st.names.size()));
    if (added) {
        st.names.push_back(fmt::format("?0x{:08x}", address));
        st.fns.emplace_back();
    }
    return it->second;
}

uint32_t Profiler::hostFn(State& st, HostCallKind kind, uint32_t number) const {
    // Bit 16 keeps the kinds apart: number 0x18 has key 0x00018 as a kernel service and 0x10018 as
    // a semihosting call.
    const uint32_t k = (kind == HostCallKind::Kernel ? 0u : 1u) << 16 | (number & 0xFFFF);
    auto [it, added] = st.hosts.try_emplace(k, uint32_t(map_->functions().size() + st.names.size()));
    if (added) {
        std::string name;
        if (kind == HostCallKind::Kernel) {
            const ServiceInfo* info = findService(number);
            name = info ? fmt::format("[kernel] {}", info->name) : fmt::format("[kernel] service 0x{:02x}", number);
        } else {
            const char* op = semihostingName(number);
            name = op ? fmt::format("[semihosting] {}", op) : fmt::format("[semihosting] 0x{:02x}", number);
        }
        st.names.push_back(std::move(name));
        st.fns.emplace_back();
    }
    return it->second;
}

std::string Profiler::nameOf(const State& st, uint32_t fn) const {
    const size_t known = map_->functions().size();
    return fn < known ? map_->functions()[fn].name : st.names[fn - known];
}

// A root frame has no caller: its edge is kNone, so pop books no edge for it, and it does not
// count as a call.
void Profiler::pushRoot(State& st, uint32_t fn, uint32_t ret, const ProfileCost& at) {
    auto [it, added] = st.children.try_emplace(key(kRootNode, fn), uint32_t(st.nodes.size()));
    if (added) st.nodes.push_back({kRootNode, fn, {}});
    FunctionCost& f = st.fns[fn];
    if (f.active++ == 0) f.since = at;
    st.stack.push_back({fn, it->second, ret, kNone, 0, false, at});
}

void Profiler::push(State& st, uint32_t fn, uint32_t ret, uint32_t site, bool tail, const ProfileCost& at,
                    Slot* from) {
    if (st.stack.size() >= kMaxDepth) {
        st.depthLimited = true;
        return;
    }
    // The stack must not be empty here. top refers into its storage, so it may not be used after a
    // push_back.
    const Frame& top = st.stack.back();
    // The path node is compared too, since the same call instruction can be reached along
    // different paths, each with a node of its own.
    if (from && from->callee == fn && from->fromNode == top.node) {
        // The same call as the last one made here: its edge and path node are known.
        ++st.edges[from->edge].calls;
        FunctionCost& f = st.fns[fn];
        ++f.calls;
        if (f.active++ == 0) f.since = at;
        st.stack.push_back({fn, from->node, ret, from->edge, site, tail, at});
        return;
    }
    // The index leaves the caller out, so the edge found may be another caller's; the check below
    // decides.
    auto [e, newEdge] = st.edgeIndex.try_emplace(key(site, fn), uint32_t(st.edges.size()));
    if (newEdge) st.edges.push_back({top.fn, fn, site});
    uint32_t edge = e->second;
    if (st.edges[edge].caller != top.fn) {
        // The same site from another caller: only code without a symbol, run in different frames.
        auto [o, added] = st.edgeOther.emplace(std::array<uint32_t, 3>{top.fn, site, fn}, uint32_t(st.edges.size()));
        if (added) st.edges.push_back({top.fn, fn, site});
        edge = o->second;
    }
    ++st.edges[edge].calls;
    // Nodes are keyed by their parent, so a function called along two paths has two nodes, and
    // recursion adds one per level. A new node is appended behind its parent, which snapshot
    // relies on.
    auto [c, newNode] = st.children.try_emplace(key(top.node, fn), uint32_t(st.nodes.size()));
    if (newNode) st.nodes.push_back({top.node, fn, {}});
    const uint32_t node = c->second;
    FunctionCost& f = st.fns[fn];
    ++f.calls;
    if (f.active++ == 0) f.since = at;
    if (from) {
        from->callee = fn;
        from->fromNode = top.node;
        from->edge = edge;
        from->node = node;
    }
    st.stack.push_back({fn, node, ret, edge, site, tail, at});
}

// An edge is charged for each of its calls, a function only when its outermost call ends. If f is
// entered at 100, calls itself at 140 and leaves at 160 and 200, the inner call's edge gets 20 and
// f gets 100, not 120.
inline void Profiler::pop(State& st, const ProfileCost& at) {
    const Frame& f = st.stack.back();
    if (f.edge != kNone)
        for (unsigned e = 0; e < kProfileEvents; ++e) st.edges[f.edge].inclusive[e] += at[e] - f.entry[e];
    FunctionCost& c = st.fns[f.fn];
    if (--c.active == 0)
        for (unsigned e = 0; e < kProfileEvents; ++e) c.inclusive[e] += at[e] - c.since[e];
    st.stack.pop_back();
}

// A return: to the frame whose return address it is, however many frames above it it leaves
// (longjmp). A tail call's frame returns with the frame it replaced.
bool Profiler::returnTo(State& st, uint32_t address, const ProfileCost& at) {
    const size_t depth = st.stack.size();
    // Searches from the top, so under recursion the innermost matching frame wins. Without a match
    // nothing is popped, and enter leaves the jump to reconcile.
    for (size_t i = depth; i-- > 0 && depth - i <= kReturnSearch;) {
        if (st.stack[i].ret != address) continue;
        bool tail = false;
        while (st.stack.size() > i) {
            tail = st.stack.back().tail;
            pop(st, at);
        }
        // A tail call's frame has the return address of the frame it replaced. If main calls f and
        // f branches to g, the return matches g first; g is marked as a tail, so f goes too, and
        // f's own flag ends the loop.
        while (tail && !st.stack.empty()) {
            tail = st.stack.back().tail;
            pop(st, at);
        }
        return true;
    }
    return false;
}

// After any move: the frame on top is the function the block belongs to. A branch to another
// function's first instruction is a tail call; into a function on the stack, a return to it;
// anywhere else in another function, a jump counted as a tail call.
void Profiler::reconcile(State& st, int32_t fn, uint32_t address, bool moved, const ProfileCost& at) const {
    if (st.stack.empty()) {
        pushRoot(st, fnFor(st, fn, address), kNoAddress, at);
        return;
    }
    // Code without a symbol that was reached other than by a call is charged to the function
    // already on top.
    if (fn < 0 || uint32_t(fn) == st.stack.back().fn) return;
    const uint32_t ret = st.stack.back().ret;
    // Tested before the search below, so a branch to the entry of a function already on the stack
    // opens a new frame and does not unwind to the old one.
    if (moved && address == map_->functions()[size_t(fn)].entry) {
        push(st, uint32_t(fn), ret, st.lastSite, true, at);
        return;
    }
    const size_t depth = st.stack.size();
    for (size_t i = depth; i-- > 0 && depth - i <= kReturnSearch;) {
        if (st.stack[i].fn != uint32_t(fn)) continue;
        while (st.stack.size() > i + 1) pop(st, at);
        return;
    }
    push(st, uint32_t(fn), ret, st.lastSite, true, at);
}

void Profiler::enter(State& st, const Pending& p, bool live) const {
    const Slot& s = *p.slot;
    // Read at the boundary between the two blocks: the call instruction is the caller's cost, the
    // first instruction after it the callee's.
    const ProfileCost at = costAt(st, p.before);
    if (st.stack.empty()) {
        pushRoot(st, fnFor(st, s.fn, p.address), p.rootReturn, at);
        return;
    }
    const bool moved = p.address != st.lastEnd;
    // The return address is the end of the calling block: a bl at 0x8010 ends it at 0x8014. The
    // call cache is handed on only when live, because it holds indices into the live state and a
    // snapshot's copy may number new edges differently.
    if (moved && st.lastFlow == ControlFlow::Call) {
        const uint32_t callee = s.fn >= 0 ? uint32_t(s.fn) : fnFor(st, s.fn, p.address);
        push(st, callee, st.lastEnd, st.lastSite, false, at, live ? st.lastSlot : nullptr);
        return;
    }
    // Popping just the top frame is enough only if it is no tail call; otherwise the frames it
    // replaced have to go as well, which returnTo does.
    if (moved && st.lastFlow == ControlFlow::Indirect) {
        // Most returns go to the frame on top.
        if (st.stack.back().ret == p.address && !st.stack.back().tail) pop(st, at);
        else returnTo(st, p.address, at);
    }
    if (!st.stack.empty() && s.fn >= 0 && uint32_t(s.fn) == st.stack.back().fn) return;
    reconcile(st, s.fn, p.address, moved, at);
}

void Profiler::commit(State& st, const Pending& p, uint64_t now, bool live) const {
    const uint64_t n = now - p.before;
    // Leaves lastEnd and lastFlow alone, so the next block is still judged from the last one that
    // ran.
    if (n == 0 && !p.entered) return;  // not one of its instructions ran
    // Must precede the updates below: enter reads how the block before this one ended.
    if (!p.entered) enter(st, p, live);
    Slot& s = *p.slot;
    const Frame& top = st.stack.back();
    st.nodes[top.node].self[kInstructions] += n;
    const bool whole = n == s.n;
    // An ARM block at 0x8000 stopped after 2 of its 5 instructions ends at 0x8008 and goes into
    // extra with 8 bytes.
    const uint32_t end = whole ? s.end : p.address + uint32_t(n) * (s.thumb ? 2 : 4);
    // A slot's count is later credited to the slot's own function, so a block run in another
    // function's frame goes into extra under that frame's function. A snapshot uses extra too,
    // because the slots are shared with the live run.
    if (live && whole && s.fn >= 0 && uint32_t(s.fn) == top.fn) ++s.count;
    else if (n) st.extra[{p.address, end - p.address, top.fn}] += 1;
    st.lastEnd = end;
    st.lastSlot = live && whole ? &s : nullptr;
    if (whole) {
        st.lastFlow = s.flow;
        st.lastSite = s.site;
    } else {
        // The last instruction that ran is not the block's last, so its flow and site are worked
        // out anew.
        st.lastFlow = flowAt(end, s.thumb, st.lastSite);
    }
}

// Applies the pending block's transition early, so that an event inside the block meets the right
// frame on top. The flag keeps commit from applying it a second time.
void Profiler::enterPending() {
    if (!pending_ || pending_->entered) return;
    enter(state_, *pending_, true);
    pending_->entered = true;
}

void Profiler::onHostCall(uint32_t pc, HostCallKind kind, uint32_t number) {
    enterPending();
    if (state_.stack.empty()) return;
    State& st = state_;
    const uint32_t fn = hostFn(st, kind, number);
    // The same count serves for push and pop, so the host call costs no instructions. hostCalls
    // goes up between the two, which gives the callee one call and adds it to the inclusive cost
    // of the frames below.
    const uint64_t instructions = pending_ ? pending_->before : count_.instructions();
    push(st, fn, kNoAddress, pc, false, costAt(st, instructions));
    ++st.hostCalls;
    // At the depth limit push adds no frame; popping then would remove a real one.
    if (st.stack.back().fn == fn) {
        ++st.nodes[st.stack.back().node].self[kHostCalls];
        pop(st, costAt(st, instructions));
    }
}

void Profiler::onDeviceAccess(uint32_t pc) {
    enterPending();
    if (state_.stack.empty()) return;
    State& st = state_;
    const Frame& top = st.stack.back();
    // The running total feeds the inclusive costs through pop; the node holds the self cost.
    ++st.deviceAccesses;
    ++st.nodes[top.node].self[kDeviceAccesses];
    ++st.devices[key(top.fn, pc)];
}

void Profiler::reset() {
    State old = std::move(state_);
    state_ = State{};
    State& st = state_;
    st.nodes.push_back({kRootNode, kNone, {}});
    // Function numbers handed out earlier stay valid: the open frames carry them, so the names and
    // both lookup maps move over and fns gets room for them.
    st.fns.resize(map_->functions().size() + old.names.size());
    st.names = std::move(old.names);
    st.pseudo = std::move(old.pseudo);
    st.hosts = std::move(old.hosts);
    st.lastEnd = old.lastEnd;
    st.lastSite = old.lastSite;
    st.lastFlow = old.lastFlow;
    // What was worked out about the blocks still holds. The counts start over, and the call caches
    // go because they index edges and nodes just dropped.
    for (Slot& s : slots_) s.count = 0, s.callee = kNone;
    for (auto& [address, s] : outside_) s.count = 0, s.callee = kNone;
    // The call path the board is in stays known; its costs start from here.
    if (pending_ && !pending_->entered && !old.stack.empty()) {
        std::swap(st.stack, old.stack);
        enter(st, *pending_, false);  // into the old stack, costs discarded below
        std::swap(st.stack, old.stack);
        pending_->entered = true;
    }
    const ProfileCost at = costAt(st, pending_ ? pending_->before : count_.instructions());
    // Rebuilt from the bottom up, so each frame finds its parent's node; at becomes the entry
    // reading of them all.
    for (const Frame& f : old.stack) {
        if (st.stack.empty()) pushRoot(st, f.fn, f.ret, at);
        else push(st, f.fn, f.ret, f.site, f.tail, at);
    }
    // Pushing the open frames again counted them as calls, though they were made before the reset.
    // The edges themselves stay, because the frames refer to them.
    for (Edge& e : st.edges) e.calls = 0;
    for (FunctionCost& f : st.fns) f.calls = 0;
}

Profile Profiler::snapshot(uint64_t now) const {
    State st = state_;
    // Settles the block in progress up to now on the copy alone; the live state will commit it in
    // full later.
    if (pending_) commit(st, *pending_, now, false);
    const ProfileCost end = costAt(st, now);
    while (!st.stack.empty()) pop(st, end);
    // A function's own costs are those of the call paths it ends.
    for (uint32_t i = 1; i < st.nodes.size(); ++i)
        for (unsigned e = 0; e < kProfileEvents; ++e) st.fns[st.nodes[i].fn].self[e] += st.nodes[i].self[e];

    Profile out;
    out.files = map_->lineFiles();
    out.depthLimited = st.depthLimited;
    // From the profiler's function numbers to positions in the output; kNone marks a function with
    // no calls and no cost, which is left out.
    std::vector<uint32_t> index(st.fns.size(), kNone);
    for (uint32_t fn = 0; fn < st.fns.size(); ++fn) {
        const FunctionCost& c = st.fns[fn];
        if (c.calls == 0 && c.inclusive == ProfileCost{} && c.self == ProfileCost{}) continue;
        index[fn] = uint32_t(out.functions.size());
        Profile::Function f;
        f.name = nameOf(st, fn);
        f.calls = c.calls;
        f.self = c.self;
        f.inclusive = c.inclusive;
        if (fn < map_->functions().size()) {
            const ProfileMap::Line l = map_->lineAt(map_->functions()[fn].entry);
            if (l.file != CoverageMap::kNone) {
                f.file = out.files[l.file];
                f.line = l.line;
            }
        }
        out.functions.push_back(std::move(f));
        // Adds self costs only, since inclusive ones overlap between caller and callee.
        for (unsigned e = 0; e < kProfileEvents; ++e) out.total[e] += c.self[e];
    }

    // Self costs by source line: every instruction of every block as often as the block ran.
    std::map<std::array<uint32_t, 3>, ProfileCost> lines;  // (function, file, line)
    // A 12-byte ARM block run 5 times adds 5 at each of its 3 instructions, so a block spanning
    // several lines is split among them.
    auto addRun = [&](uint32_t fn, uint32_t address, uint32_t bytes, bool thumb, uint64_t times) {
        if (fn >= index.size() || index[fn] == kNone) return;
        for (uint32_t a = address; a < address + bytes; a += thumb ? 2 : 4) {
            const ProfileMap::Line l = map_->lineAt(a);
            lines[{index[fn], l.file, l.line}][kInstructions] += times;
        }
    };
    const uint32_t base = map_->codeBase();
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].count) addRun(uint32_t(slots_[i].fn), base + uint32_t(i * 2), slots_[i].size, slots_[i].thumb, slots_[i].count);
    for (const auto& [address, s] : outside_)
        if (s.count) addRun(uint32_t(s.fn), address, s.size, s.thumb, s.count);
    for (const auto& [k, times] : st.extra) {
        // As in slot(), an address below the base wraps to a large offset and fails the range
        // check. The slot is needed because the key holds no instruction width.
        const uint32_t offset = k[0] - base;
        const Slot* s = offset < map_->codeSize() ? &slots_[offset >> 1] : nullptr;
        if (!s) {
            auto it = outside_.find(k[0]);
            s = it != outside_.end() ? &it->second : nullptr;
        }
        addRun(k[2], k[0], k[1], s && s->thumb, times);
    }
    for (const auto& [k, times] : st.devices) {
        const uint32_t fn = uint32_t(k >> 32);
        if (fn >= index.size() || index[fn] == kNone) continue;
        const ProfileMap::Line l = map_->lineAt(uint32_t(k));
        lines[{index[fn], l.file, l.line}][kDeviceAccesses] += times;
    }
    for (const auto& [k, fn] : st.hosts)
        if (index[fn] != kNone) lines[{index[fn], CoverageMap::kNone, 0}][kHostCalls] += st.fns[fn].self[kHostCalls];
    // The map is ordered by function, file and line, so each function receives its lines already
    // sorted.
    for (const auto& [k, cost] : lines) out.functions[k[0]].lines.push_back({k[1], k[2], cost});

    for (const Edge& e : st.edges) {
        // No calls are left on an edge that reset kept just for a frame still open.
        if (e.calls == 0 || index[e.caller] == kNone || index[e.callee] == kNone) continue;
        const ProfileMap::Line l = map_->lineAt(e.site);
        out.calls.push_back({index[e.caller], index[e.callee], l.file, l.line, e.calls, e.inclusive});
    }
    std::sort(out.calls.begin(), out.calls.end(), [](const Profile::Call& a, const Profile::Call& b) {
        return std::tie(a.caller, a.siteFile, a.siteLine, a.callee) < std::tie(b.caller, b.siteFile, b.siteLine, b.callee);
    });

    // The call paths with instructions of their own, as a flame graph reads them.
    std::vector<std::string> paths(st.nodes.size());
    for (uint32_t i = 1; i < st.nodes.size(); ++i) {
        const Node& n = st.nodes[i];
        // The parent has a lower index, so its path is ready. Paths are built even for nodes
        // without instructions of their own, since their children extend them.
        paths[i] = n.parent == kRootNode ? nameOf(st, n.fn) : paths[n.parent] + ";" + nameOf(st, n.fn);
        if (n.self[kInstructions]) out.stacks.push_back({paths[i], n.self[kInstructions]});
    }
    std::sort(out.stacks.begin(), out.stacks.end());
    return out;
}

}  // namespace iop
