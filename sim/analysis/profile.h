// The guest profile: where a run spends its guest instructions, per function, per source line and
// per call path, exact to the instruction. An observer of the blocks follows calls and returns as
// the ARM926 makes them on a shadow stack of its own; the kernel's services and semihosting calls
// appear as callees of their stubs (host time: zero guest instructions, the calls counted).
// profile_format.h writes what it recorded for callgrind's and flame-graph tools.
#pragma once
#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/analysis/coverage.h"
#include "sim/cpu/cpu.h"
#include "sim/machine/block_observer.h"
#include "sim/machine/elf_loader.h"
#include "sim/machine/instruction_count.h"

namespace iop {

// What a block's last instruction does to the flow of control, as the profile reads it.
enum class ControlFlow : uint8_t {
    None,      // writes no PC (the block ended for another reason: a trap, a page's end)
    Branch,    // b / b<cond> to a fixed address
    Call,      // bl, blx (immediate or register), the second half of a Thumb bl/blx pair
    Indirect,  // any other write of the PC: bx, mov pc, ldr pc, pop/ldm with pc
};
ControlFlow classifyArm(uint32_t insn);
ControlFlow classifyThumb(uint16_t insn);

// The events counted, in the order the costs hold them.
enum ProfileEvent : unsigned { kInstructions, kHostCalls, kDeviceAccesses, kProfileEvents };
using ProfileCost = std::array<uint64_t, kProfileEvents>;

// What one ELF gives every board's profile: its functions (the symbol table's function symbols,
// names demangled) and, where it has DWARF, its line table (read as --coverage reads it).
class ProfileMap {
public:
    struct Function {
        std::string name;
        uint32_t entry = 0, end = 0;
    };
    // warning: one line for an ELF without function symbols (its profile is by address ranges).
    static std::shared_ptr<const ProfileMap> build(const Image& image, std::span<const uint8_t> elfFile,
                                                   std::string& warning);

    const std::vector<Function>& functions() const { return functions_; }
    // The function holding addr, or -1.
    int32_t functionAt(uint32_t addr) const;
    // The code range the board's blocks are looked up in directly; others go through a map.
    uint32_t codeBase() const { return codeBase_; }
    uint32_t codeSize() const { return codeSize_; }
    // The source line of an instruction (file index into lineFiles(), 0 when unknown).
    struct Line {
        uint32_t file = CoverageMap::kNone;
        uint32_t line = 0;
    };
    Line lineAt(uint32_t addr) const;
    const std::vector<std::string>& lineFiles() const;
    // The instruction word (ARM) or halfword (Thumb) at addr in the ELF's executable segments.
    bool code(uint32_t addr, unsigned width, uint32_t& out) const;

private:
    std::vector<Function> functions_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code_;  // executable segments: address, bytes
    uint32_t codeBase_ = 0, codeSize_ = 0;
    std::shared_ptr<const CoverageMap> lines_;
};

// One run's profile, as written: every function with its costs and call counts, every call edge,
// every call path with its own instructions.
struct Profile {
    struct Function {
        std::string name;
        std::string file;  // "" when unknown
        uint32_t line = 0;  // the entry's line
        uint64_t calls = 0;
        ProfileCost self{}, inclusive{};  // inclusive: while any call of it is on the stack
        struct LineCost {
            uint32_t file;  // into files
            uint32_t line;
            ProfileCost cost;
        };
        std::vector<LineCost> lines;  // self cost by source line, in line order
    };
    struct Call {
        uint32_t caller, callee;  // into functions
        uint32_t siteFile, siteLine;
        uint64_t calls = 0;
        ProfileCost inclusive{};  // summed per call
    };
    std::vector<std::string> files;
    std::vector<Function> functions;
    std::vector<Call> calls;
    std::vector<std::pair<std::string, uint64_t>> stacks;  // "main;f;g" and its own instructions
    ProfileCost total{};
    bool depthLimited = false;  // the shadow stack reached its limit (calls past it were merged)
};

class Profiler final : public BlockObserver {
public:
    Profiler(std::shared_ptr<const ProfileMap> map, Cpu& cpu, InstructionCount& count);

    void onBlock(uint32_t address, uint32_t size, uint64_t before) override;
    void onUndo() override { pending_ = nullptr; }
    // A trap served (a kernel service) or a semihosting call made by the instruction at pc.
    void onHostCall(uint32_t pc, HostCallKind kind, uint32_t number) override;
    void onDeviceAccess(uint32_t pc) override;

    // What ran so far (now: the run's instruction count), the frames still open closed there.
    Profile snapshot(uint64_t now) const;
    // Starts again from nothing, at the block the board is about to run.
    void reset();

private:
    struct Slot {
        uint32_t size = 0;
        uint32_t end = 0;
        uint32_t site = 0;  // the instruction that ends it (a Thumb bl pair's first half)
        int32_t fn = -1;  // by symbol; -1: none
        uint32_t n = 0;   // instructions
        ControlFlow flow = ControlFlow::None;
        bool thumb = false;
        uint64_t count = 0;
        // The last call made at its end: callee and path node called from, the edge and node it made.
        uint32_t callee = UINT32_MAX, fromNode = UINT32_MAX, edge = 0, node = 0;
    };
    struct Frame {
        uint32_t fn, node, ret, edge, site;
        bool tail;
        ProfileCost entry;
    };
    struct Node {
        uint32_t parent, fn;
        ProfileCost self{};
    };
    struct Edge {
        uint32_t caller, callee, site;
        uint64_t calls = 0;
        ProfileCost inclusive{};
    };
    struct FunctionCost {
        uint64_t calls = 0;
        uint32_t active = 0;
        ProfileCost self{}, inclusive{}, since{};
    };
    struct Pending {
        Slot* slot;
        uint32_t address;
        uint64_t before;
        uint32_t rootReturn;  // LR as the block began, for a frame at the stack's root
        bool entered;  // its transition applied already (a host call or device access inside it)
    };
    // Everything the snapshot copies: the stack, the costs, the paths.
    struct State {
        std::vector<Frame> stack;
        std::vector<FunctionCost> fns;
        std::vector<Node> nodes;
        std::vector<Edge> edges;
        std::unordered_map<uint64_t, uint32_t> children;  // (parent node, fn): node
        std::unordered_map<uint64_t, uint32_t> edgeIndex;  // (site, callee): edge (caller in it)
        std::map<std::array<uint32_t, 3>, uint32_t> edgeOther;  // (caller, site, callee) of another caller
        std::unordered_map<uint64_t, uint64_t> devices;    // (fn, pc): accesses
        std::map<std::array<uint32_t, 3>, uint64_t> extra;  // blocks cut short or run on: (address, bytes, fn) count
        std::unordered_map<uint32_t, uint32_t> pseudo;     // entry without a symbol: its function
        std::unordered_map<uint32_t, uint32_t> hosts;      // kind << 16 | number: the host call's function
        std::vector<std::string> names;                    // of the functions past the map's
        uint32_t lastEnd = kNoAddress, lastSite = 0;
        Slot* lastSlot = nullptr;  // the block before, whole, for its call cache (live only)
        ControlFlow lastFlow = ControlFlow::None;
        uint64_t hostCalls = 0, deviceAccesses = 0;
        bool depthLimited = false;
    };

    Slot& slot(uint32_t address, uint32_t size) {
        const uint32_t offset = address - codeBase_;
        Slot& s = offset < codeSize_ ? slots_[offset >> 1] : outside_[address];
        return s.size == size ? s : initSlot(s, address, size);
    }
    Slot& initSlot(Slot& s, uint32_t address, uint32_t size);
    ControlFlow flowAt(uint32_t end, bool thumb, uint32_t& site) const;
    // The block p ran now - p.before instructions: its cost where it ran; live: into the slots.
    void commit(State& st, const Pending& p, uint64_t now, bool live) const;
    // The call, return or jump that reached p's block.
    void enter(State& st, const Pending& p, bool live) const;
    [[gnu::noinline]] void commitLive(uint64_t before);
    void enterPending();
    uint32_t fnFor(State& st, int32_t fn, uint32_t address) const;
    uint32_t hostFn(State& st, HostCallKind kind, uint32_t number) const;
    std::string nameOf(const State& st, uint32_t fn) const;
    static ProfileCost costAt(const State& st, uint64_t instructions);
    static void push(State& st, uint32_t fn, uint32_t ret, uint32_t site, bool tail, const ProfileCost& at,
                     Slot* from = nullptr);
    static void pushRoot(State& st, uint32_t fn, uint32_t ret, const ProfileCost& at);
    static void pop(State& st, const ProfileCost& at);
    static bool returnTo(State& st, uint32_t address, const ProfileCost& at);
    void reconcile(State& st, int32_t fn, uint32_t address, bool moved, const ProfileCost& at) const;

    std::shared_ptr<const ProfileMap> map_;
    Cpu& cpu_;
    InstructionCount& count_;
    uint32_t codeBase_, codeSize_;
    std::vector<Slot> slots_;
    std::unordered_map<uint32_t, Slot> outside_;
    State state_;
    Pending pendingStore_{};
    Pending* pending_ = nullptr;
    uint32_t rootReturn_ = kNoAddress;
};

}  // namespace iop
