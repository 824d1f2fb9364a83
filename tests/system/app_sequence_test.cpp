// Every kernel call the application makes, in order, against the steps it must take: the service,
// every argument word (the zeros too), which object each handle is, which buffer each address is,
// the result, and the console text printed between calls. The steps are written below as tables,
// one per part of a pass; the expected sequence of a run is those tables unrolled. Faults on the
// board then show where the sequence must change: a tested call that fails is the last call of the
// run, an untested one changes nothing, a FAIL of the imported-keys check still deletes its objects.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/patterns.h"
#include "board_harness.h"
#include "sim/cpu/guest_memory.h"
#include "sim/kernel/services.h"

namespace iop::testing {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

// --- The application's steps ---

// An argument word as the application must pass it.
struct Arg {
    enum Kind {
        Value,     // this very word
        Handle,    // the handle of the object with this role, as its creation stored it
        HandleAt,  // the address of the local variable that holds that role's handle
        Static,    // a static buffer, by its symbol in the ELF, plus an offset
        Local,     // a buffer on the stack: the same address at each use within a check, none overlapping
    } kind;
    uint32_t value = 0;  // Value: the word; Static: the offset; Local: the buffer's size
    const char* name = "";
    // What the buffer must hold when the call is made, given the iteration (none: not checked).
    Bytes (*holds)(int iter) = nullptr;
};

Arg word(uint32_t v) { return {Arg::Value, v}; }
Arg handle(const char* role) { return {Arg::Handle, 0, role}; }
Arg handleAt(const char* role) { return {Arg::HandleAt, 4, role}; }
Arg buffer(const char* symbol, uint32_t offset = 0, Bytes (*holds)(int) = nullptr) {
    return {Arg::Static, offset, symbol, holds};
}
Arg local(const char* role, uint32_t size, Bytes (*holds)(int) = nullptr) { return {Arg::Local, size, role, holds}; }

template <typename Byte>
Bytes pattern(uint32_t n, Byte byte) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = byte(i);
    return b;
}

// The contents the application fills its buffers with before it hands them over.
Bytes privateKey1(int iter) { return pattern(30, [&](uint32_t i) { return privKey1Byte(i, uint32_t(iter)); }); }
Bytes privateKey2(int) { return pattern(30, privKey2Byte); }
Bytes certificateName(int) {
    Bytes b(64, 0);
    const std::string name = "APP00000001";
    std::copy(name.begin(), name.end(), b.begin());
    return b;
}
Bytes randoms(int) { return pattern(256, randomByte); }
Bytes randomsIv(int) { return pattern(16, ivDataByte); }
Bytes plaintext(int) { return pattern(160, plainByte); }
Bytes testKey(int) { return pattern(16, testKeyByte); }
Bytes testIv(int) { return pattern(16, testIvByte); }

const Arg kZero = word(0);
const Arg kBoardKey = word(4);  // the service's own key: never created, never deleted

// What the application does with a call's result.
enum class Rule {
    Tested,                  // the error rule, directly after the call
    PrintedThenTested,       // "after gen cert err = %d", then the error rule
    TestedAfterKnownAnswer,  // the first test encryption: dataout1 is compared with answer first
    Unexamined,
    UnexaminedSetUp,  // not examined; a failure shows only when the service later refuses the key
};

struct Step {
    enum Kind { Call, CompareSharedKeys, Print } kind;
    const char* what;  // Call: the service; Print: the line ({} is the counter)
    std::vector<Arg> args = {};
    Rule rule = Rule::Tested;
};

Step call(const char* service, std::vector<Arg> args, Rule rule = Rule::Tested) {
    return {Step::Call, service, std::move(args), rule};
}

// Encrypting the 256 random bytes in place with the board's key, under ivData; the generation
// that follows gets the IV the bytes were encrypted under, not what the encryption left there.
const Step kEncryptRandoms = call("ZEPC_Encrypt", {kBoardKey, buffer("ivData", 0, randomsIv),
                                                   buffer("randBuffer", 0, randoms), word(256), buffer("randBuffer")});
const Arg kRandomsIv = buffer("ivData", 0, randomsIv);

const std::vector<Step> kStartUp = {
    call("ZEP_SetThreadPriority", {kZero, word(10)}, Rule::Unexamined),
};

const std::vector<Step> kImportedKeysIteration = {
    call("ZEPC_CreateObject", {handleAt("privHandle1"), word(0), word(4)}),
    call("ZEPC_CreateObject", {handleAt("privHandle2"), word(0), word(4)}),
    call("ZEPC_ImportSecretKey", {handle("privHandle1"), kZero, kZero, kZero, kZero, kZero, local("privKey1", 30, privateKey1)}),
    call("ZEPC_ImportSecretKey", {handle("privHandle2"), kZero, kZero, kZero, kZero, kZero, local("privKey2", 30, privateKey2)}),
    kEncryptRandoms,
    call("ZEPC_GenerateCertificateWithRandoms",
         {handle("privHandle1"), local("certName", 64, certificateName), buffer("appcert"), kRandomsIv,
          buffer("randBuffer"), kBoardKey},
         Rule::PrintedThenTested),
    call("ZEPC_CreateObject", {handleAt("pubHandle1"), word(1), word(4)}),
    call("ZEPC_ImportPublicKey", {buffer("appcert", 264), kZero, handle("pubHandle1")}),
    kEncryptRandoms,
    call("ZEPC_GenerateCertificateWithRandoms", {handle("privHandle2"), local("certName", 64, certificateName),
                                                 buffer("appcert"), kRandomsIv, buffer("randBuffer"), kBoardKey}),
    call("ZEPC_CreateObject", {handleAt("pubHandle2"), word(1), word(4)}),
    call("ZEPC_ImportPublicKey", {buffer("appcert", 264), kZero, handle("pubHandle2")}),
    call("ZEPC_CreateObject", {handleAt("sharedHandle1"), word(0), word(1)}),
    call("ZEPC_CreateObject", {handleAt("sharedHandle2"), word(0), word(1)}),
    call("ZEPC_ComputeSharedKey", {handle("privHandle1"), handle("pubHandle2"), handle("sharedHandle1")}),
    call("ZEPC_ComputeSharedKey", {handle("privHandle2"), handle("pubHandle1"), handle("sharedHandle2")}),
    call("ZEPC_ExportSecretKey",
         {handle("sharedHandle1"), kZero, kZero, kZero, kZero, kZero, local("sharedKey1", 20)}),
    call("ZEPC_ExportSecretKey",
         {handle("sharedHandle2"), kZero, kZero, kZero, kZero, kZero, local("sharedKey2", 20)}),
    {Step::CompareSharedKeys, ""},
    call("ZEPC_DeleteObject", {handle("privHandle1")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("privHandle2")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("pubHandle1")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("pubHandle2")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("sharedHandle1")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("sharedHandle2")}, Rule::Unexamined),
};

const std::vector<Step> kGeneratedKeysSetUp = {
    call("ZEP_FlushDCache", {buffer("data", 0, plaintext), word(160)}, Rule::Unexamined),
    call("ZEP_InvalidateDCache", {buffer("data"), word(160)}, Rule::Unexamined),
    call("ZEPC_CreateObject", {handleAt("aesHandle"), word(0), word(0)}, Rule::UnexaminedSetUp),
    call("ZEPC_ImportSecretKey", {handle("aesHandle"), kZero, kZero, kZero, kZero, kZero, buffer("aesKey", 0, testKey)},
         Rule::UnexaminedSetUp),
};

const std::vector<Step> kGeneratedKeysIteration = {
    call("ZEPC_CreateObject", {handleAt("keyPairHandle1"), word(2), word(4)}),
    kEncryptRandoms,
    call("ZEPC_GenerateKeyWithRandoms", {handle("keyPairHandle1"), kRandomsIv, buffer("randBuffer"), kBoardKey}),
    call("ZEPC_ExportPublicKey", {local("pubKey1", 60), kZero, handle("keyPairHandle1")}),
    call("ZEPC_CreateObject", {handleAt("keyPairHandle2"), word(2), word(4)}),
    kEncryptRandoms,
    call("ZEPC_GenerateKeyWithRandoms", {handle("keyPairHandle2"), kRandomsIv, buffer("randBuffer"), kBoardKey}),
    call("ZEPC_ExportPublicKey", {local("pubKey2", 60), kZero, handle("keyPairHandle2")}),
    call("ZEPC_CreateObject", {handleAt("derivedHandle1"), word(0), word(0)}),
    call("ZEPC_CreateObject", {handleAt("derivedHandle2"), word(0), word(0)}),
    call("ZEPC_ComputeSharedKey", {handle("keyPairHandle1"), handle("keyPairHandle2"), handle("derivedHandle1")}),
    call("ZEPC_ComputeSharedKey", {handle("keyPairHandle2"), handle("keyPairHandle1"), handle("derivedHandle2")}),
    call("ZEPC_Encrypt", {handle("aesHandle"), buffer("iv", 0, testIv), buffer("data"), word(16), buffer("dataout1")},
         Rule::TestedAfterKnownAnswer),
    call("ZEPC_Encrypt", {handle("aesHandle"), buffer("iv", 0, testIv), buffer("data"), word(16), buffer("dataout2")}),
    call("ZEPC_DeleteObject", {handle("keyPairHandle1")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("keyPairHandle2")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("derivedHandle1")}, Rule::Unexamined),
    call("ZEPC_DeleteObject", {handle("derivedHandle2")}, Rule::Unexamined),
    {Step::Print, "Shared key computation PASS, generated keys, iter = {}\n"},
};

const std::vector<Step> kGeneratedKeysEnd = {
    call("ZEPC_DeleteObject", {handle("aesHandle")}, Rule::Unexamined),
};

const std::string kErrorLines = "FAIL: error in ZEPC call\nexit(-1) called\n";

// --- A run's expected sequence: the tables unrolled ---

struct Expected {
    const Step* step;
    std::string where;         // "pass 1, imported keys iteration 3" and the like
    std::string frame;         // locals are bound per frame: one per check and pass
    int iter;
    std::string textBefore;    // console text since the previous call
    int32_t result = 0;
    uint64_t nth = 0;          // the how-manieth call of its service in the run
};

// What the board is set to break, in the application's terms.
struct Breakage {
    std::string service;       // this service's nth call returns value instead of running
    uint64_t nth = 0;
    int32_t value = 0;
    int sharedKeyMismatchIter = -1;  // the imported-keys iteration whose two shared keys differ
};

struct Script {
    std::vector<Expected> calls;
    std::string trailingText;  // printed after the last call
    bool stopped = false;      // the error rule fired
};

class Unroller {
public:
    explicit Unroller(Breakage b) : breakage_(std::move(b)) {}

    Script run(int passes) {
        steps(kStartUp, "start-up", "start-up", 0);
        for (int pass = 0; pass < passes && !script_.stopped; ++pass) {
            const std::string p = fmt::format("pass {}, ", pass);
            for (int i = 0; i < 10 && !script_.stopped; ++i)
                steps(kImportedKeysIteration, p + fmt::format("imported keys iteration {}", i), p + "imported keys", i);
            const std::string frame = p + "generated keys";
            steps(kGeneratedKeysSetUp, p + "generated keys set-up", frame, 0);
            for (int i = 0; i < 10 && !script_.stopped; ++i)
                steps(kGeneratedKeysIteration, p + fmt::format("generated keys iteration {}", i), frame, i);
            steps(kGeneratedKeysEnd, p + "generated keys end", frame, 0);
        }
        script_.trailingText = pending_;
        return script_;
    }

private:
    void print(const std::string& text) { pending_ += text; }

    void errorRule(int32_t result) {
        if (result == 0) return;
        print(kErrorLines);
        script_.stopped = true;
    }

    void steps(const std::vector<Step>& table, const std::string& where, const std::string& frame, int iter) {
        for (const Step& s : table) {
            if (script_.stopped) return;
            if (s.kind == Step::Print) {
                print(fmt::format(fmt::runtime(s.what), iter));
                continue;
            }
            if (s.kind == Step::CompareSharedKeys) {
                print(iter == breakage_.sharedKeyMismatchIter
                          ? fmt::format("Shared key computation, imported keys FAIL, iter = {}\n", iter)
                          : fmt::format("Shared key computation, imported keys, PASS, iter = {}\n", iter));
                continue;
            }
            Expected e{&s, where, frame, iter, pending_};
            pending_.clear();
            e.nth = ++counts_[s.what];
            if (s.what == breakage_.service && e.nth == breakage_.nth) e.result = breakage_.value;
            script_.calls.push_back(e);
            switch (s.rule) {
            case Rule::Tested: errorRule(e.result); break;
            case Rule::PrintedThenTested:
                print(fmt::format("after gen cert err = {}\n", e.result));
                errorRule(e.result);
                break;
            case Rule::TestedAfterKnownAnswer:
                // A refused encryption leaves dataout1 as it was: the answer of an earlier
                // iteration, or the zeros it starts with.
                if (e.result == 0) answerInDataout1_ = true;
                if (!answerInDataout1_) print("PPC fail\n");
                errorRule(e.result);
                break;
            case Rule::Unexamined:
            case Rule::UnexaminedSetUp: break;
            }
        }
    }

    Breakage breakage_;
    Script script_;
    std::string pending_;
    std::map<std::string, uint64_t> counts_;
    bool answerInDataout1_ = false;
};

// --- Matching what the board sees, call by call ---

// A trace word, whether the trace writes it as a number or as a string.
uint32_t traceWord(const Json& j) {
    if (j.is_number_integer()) return uint32_t(j.get<int64_t>());
    if (j.is_string()) return uint32_t(std::stoll(j.get<std::string>(), nullptr, 0));
    ADD_FAILURE() << "not a word: " << j.dump();
    return 0;
}

const Image& applicationImage() {
    static const LoadResult loaded = loadElfFile(applicationElf());
    return std::get<Image>(loaded);
}

// A buffer's symbol: file-local ones carry their C++ mangling.
const Symbol* dataSymbol(std::string_view name) {
    const Image& image = applicationImage();
    if (const Symbol* s = image.find(name)) return s;
    return image.find(fmt::format("_ZL{}{}", name.size(), name));
}

class Matcher {
public:
    Matcher() {
        const Symbol* stack = dataSymbol("_initStack");
        EXPECT_NE(stack, nullptr);
        if (stack) stack_ = {stack->value, stack->value + stack->size};
    }

    // At the stub, before the trap: empty when the call about to be made is the expected one
    // (service, argument words, buffer contents, console text before it); otherwise what differs.
    std::string before(const Expected& want, const std::string& service, const std::vector<uint32_t>& args,
                       const std::string& textBefore, Board& board) {
        const Step& s = *want.step;
        if (service != s.what) return fmt::format("service {}", service);
        std::string diff;
        for (size_t i = 0; i < s.args.size(); ++i)
            if (std::string d = matchArg(s.args[i], args[i], want, board); !d.empty())
                diff += fmt::format("argument {}: {}; ", i + 1, d);
        if (textBefore != want.textBefore)
            diff += fmt::format("console before it \"{}\", wanted \"{}\"; ", textBefore, want.textBefore);
        return diff;
    }

    // The trace event of the call made: the same call, and the result wanted.
    std::string after(const Expected& want, const Json& e, Board& board) {
        const Step& s = *want.step;
        if (e["name"] != s.what) return fmt::format("traced as {}", e["name"].dump());
        const int32_t result = int32_t(traceWord(e["result"]));
        if (result != want.result) return fmt::format("result {}, wanted {}", result, want.result);
        // The creation stores the handle that every later use of the role must pass.
        if (s.what == std::string("ZEPC_CreateObject") && result == 0) {
            std::span<uint8_t> stored = board.span(traceWord(e["args"][0]), 4);
            if (stored.size() != 4) return "no handle stored";
            handles_[s.args[0].name] = loadBe32(stored.data());
        }
        return "";
    }

private:
    std::string matchArg(const Arg& a, uint32_t got, const Expected& want, Board& board) {
        std::string d = matchAddress(a, got, want.frame);
        if (!d.empty() || !a.holds) return d;
        const Bytes wanted = a.holds(want.iter);
        std::span<uint8_t> held = board.span(got, uint32_t(wanted.size()));
        if (held.size() != wanted.size()) return fmt::format("{} is not in RAM", a.name);
        // Which byte, not its value: some of these buffers hold secret keys.
        for (size_t i = 0; i < wanted.size(); ++i)
            if (held[i] != wanted[i]) return fmt::format("{} does not hold what it must: byte {} differs", a.name, i);
        return "";
    }

    std::string matchAddress(const Arg& a, uint32_t got, const std::string& frame) {
        switch (a.kind) {
        case Arg::Value:
            return got == a.value ? "" : fmt::format("0x{:x}, wanted 0x{:x}", got, a.value);
        case Arg::Handle: {
            auto h = handles_.find(a.name);
            if (h == handles_.end()) return fmt::format("{} before {} was created", got, a.name);
            return got == h->second ? "" : fmt::format("handle {}, wanted {} ({})", got, h->second, a.name);
        }
        case Arg::Static: {
            const Symbol* sym = dataSymbol(a.name);
            if (!sym) return fmt::format("no symbol {} in the ELF", a.name);
            return got == sym->value + a.value ? "" : fmt::format("0x{:08x}, wanted {}+{}", got, a.name, a.value);
        }
        case Arg::HandleAt:
        case Arg::Local: {
            const std::string role = a.kind == Arg::HandleAt ? std::string("&") + a.name : a.name;
            if (got < stack_.first || got + a.value > stack_.second)
                return fmt::format("0x{:08x}: {} is not on the stack", got, role);
            auto& locals = frames_[frame];
            if (auto it = locals.find(role); it != locals.end())
                return got == it->second.first ? "" : fmt::format("0x{:08x}, wanted {} at 0x{:08x}", got, role,
                                                                  it->second.first);
            for (const auto& [other, range] : locals)
                if (got < range.first + range.second && range.first < got + a.value)
                    return fmt::format("{} at 0x{:08x} overlaps {}", role, got, other);
            locals[role] = {got, a.value};
            return "";
        }
        }
        return "?";
    }

    std::pair<uint32_t, uint32_t> stack_{0, 0};
    std::map<std::string, uint32_t> handles_;
    std::map<std::string, std::map<std::string, std::pair<uint32_t, uint32_t>>> frames_;  // role -> (address, size)
};

std::string describe(const Expected& e) {
    std::string s = fmt::format("{}: {} (call {} of the service)(", e.where, e.step->what, e.nth);
    for (size_t i = 0; i < e.step->args.size(); ++i) {
        const Arg& a = e.step->args[i];
        if (i) s += ", ";
        switch (a.kind) {
        case Arg::Value: s += std::to_string(a.value); break;
        case Arg::HandleAt: s += fmt::format("&{}", a.name); break;
        case Arg::Static: s += a.value ? fmt::format("{} + {}", a.name, a.value) : a.name; break;
        default: s += a.name;
        }
    }
    return s + ")";
}

// The argument words of the call the stub at the PC is about to make: r0-r3, then the stack.
std::vector<uint32_t> argumentsAtStub(Board& board, unsigned count) {
    std::vector<uint32_t> args;
    for (unsigned i = 0; i < count && i < 4; ++i) args.push_back(board.debugger().readRegister(i));
    for (unsigned i = 4; i < count; ++i) {
        std::array<uint8_t, 4> w{};
        EXPECT_TRUE(board.debugger().readMemory(board.debugger().readRegister(13) + 4 * (i - 4), w));
        args.push_back(loadBe32(w.data()));
    }
    return args;
}

// Runs the application with a breakpoint on every stub, matching each call at its stub (what it
// passes) and at its trace event (what it got back).
void expectSequence(int passes, const Breakage& breakage, const std::vector<std::string>& faults) {
    const Script want = Unroller(breakage).run(passes);
    const Image& image = applicationImage();
    std::map<uint32_t, std::string> stubs;
    for (const ServiceInfo& service : kServices)
        if (const Symbol* sym = image.find(service.name)) stubs[sym->value] = service.name;

    Matcher matcher;
    size_t atStub = 0, traced = 0;
    std::string text, firstDiff;
    Board* live = nullptr;
    Trace trace;
    trace.setListener([&](const Json& e) {
        if (e["ev"] == "host" && e.contains("text")) text += e["text"].get<std::string>();
        if (e["ev"] != "kernel" || !firstDiff.empty()) return;
        const size_t i = traced++;
        if (i + 1 != atStub) firstDiff = fmt::format("call {} ({}) did not come through a stub", i, e["name"].dump());
        else if (std::string d = matcher.after(want.calls[i], e, *live); !d.empty())
            firstDiff = fmt::format("call {}, wanted {}:\n  {}", i, describe(want.calls[i]), d);
    });
    BoardConfig config;
    config.passes = uint64_t(passes);
    config.maxInstructions = 200'000'000;
    config.timeoutSeconds = 120;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    for (const std::string& f : faults) {
        std::string error;
        EXPECT_TRUE(config.faults.add(f, error)) << f << ": " << error;
    }
    Board board(image, config, trace);
    live = &board;
    for (const auto& [address, name] : stubs) ASSERT_TRUE(board.debugger().addBreakpoint(address)) << name;

    StopEvent stop;
    while ((stop = board.debugger().resume(false)).kind == StopEvent::Kind::Breakpoint && firstDiff.empty()) {
        const size_t i = atStub++;
        const std::string& service = stubs[board.debugger().readRegister(15)];
        if (i >= want.calls.size()) {
            firstDiff = fmt::format("call {} ({}) after the last one wanted", i, service);
            break;
        }
        const std::vector<uint32_t> args = argumentsAtStub(board, unsigned(want.calls[i].step->args.size()));
        if (std::string d = matcher.before(want.calls[i], service, args, text, board); !d.empty())
            firstDiff = fmt::format("call {}, wanted {}:\n  {}", i, describe(want.calls[i]), d);
        text.clear();
    }
    ASSERT_EQ(firstDiff, "");  // one wrong call shifts everything after it: only the first is told
    ASSERT_EQ(traced, want.calls.size()) << "the run ended before "
                                         << (traced < want.calls.size() ? describe(want.calls[traced]) : "");
    EXPECT_EQ(text, want.trailingText) << "console after the last call";
    const RunSummary summary = board.summary();
    if (want.stopped) {
        EXPECT_EQ(summary.reason, StopReason::Exit);
        EXPECT_EQ(summary.exitStatus, -1);
    } else {
        EXPECT_EQ(summary.reason, StopReason::PassLimit);
    }
}

TEST(ApplicationSequence, TwoHealthyPassesMakeEveryCallAsTheirStepsSay) { expectSequence(2, {}, {}); }

// Each call of a pass's first iterations (and of the start-up, the set-up and the end) fails once
// in its own run. A tested call is then the last call; any other failure changes no later call.
// The AES key's set-up is left out: what follows it depends on how the service treats the key.
TEST(ApplicationSequence, EachFailingCallEndsOrLeavesTheSequenceAsItsRuleSays) {
    const Script healthy = Unroller({}).run(1);
    int runs = 0;
    for (const Expected& e : healthy.calls) {
        const bool firstIteration = e.where.find("iteration") == std::string::npos ||
                                    e.where.ends_with("iteration 0");
        if (!firstIteration || e.step->rule == Rule::UnexaminedSetUp) continue;
        const Breakage b{e.step->what, e.nth, -1017};
        SCOPED_TRACE(describe(e));
        expectSequence(1, b, {fmt::format("{}@{}={}", b.service, b.nth, b.value)});
        ++runs;
    }
    EXPECT_GT(runs, 40);
}

// Failures at places where the output around them differs from the first iteration's.
TEST(ApplicationSequence, FailuresInLaterIterationsAndComparisonsThatFail) {
    const struct {
        Breakage breakage;
        std::string fault;
    } cases[] = {
        // The first certificate of iteration 3: its value is printed before the error rule.
        {{"ZEPC_GenerateCertificateWithRandoms", 7, 1}, "ZEPC_GenerateCertificateWithRandoms@7=1"},
        // The first test encryption of iteration 1: dataout1 still holds iteration 0's answer.
        {{"ZEPC_Encrypt", 27, -1017}, "ZEPC_Encrypt@27=-1017"},
        // Iteration 2's shared keys differ: the FAIL line, then the six deletions all the same.
        {{"", 0, 0, 2}, "shared-bit@5=0"},
        {{"", 0, 0, 9}, "shared-bit@20=159"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        expectSequence(1, c.breakage, {c.fault});
    }
}

}  // namespace
}  // namespace iop::testing
