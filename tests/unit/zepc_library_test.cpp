// Loading an implementation: the file given is the one loaded. A name without a slash is the file
// of that name in the current directory, never one the dynamic loader finds on its search path.
#include "sim/kernel/zepc_library.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace iop {
namespace {

namespace fs = std::filesystem;

TEST(ZepcLibrary, ANameWithoutASlashIsTheFileOfThatNameHere) {
    const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("zepc_library_{}", getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(IOP_SERVICE_BUILTIN, dir / "libhere.so");
    const fs::path before = fs::current_path();
    fs::current_path(dir);

    const ZepcLibraryResult here = ZepcLibrary::open("libhere.so");
    // On the search path, but not here: refused, not loaded from there.
    const ZepcLibraryResult searched = ZepcLibrary::open("libcrypto.so.3");

    fs::current_path(before);
    fs::remove_all(dir);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ZepcLibrary>>(here)) << std::get<std::string>(here);
    EXPECT_EQ(std::get<std::shared_ptr<const ZepcLibrary>>(here)->name(), "libhere.so");
    ASSERT_TRUE(std::holds_alternative<std::string>(searched));
    EXPECT_EQ(std::get<std::string>(searched), "cannot be read: No such file or directory");
}

}  // namespace
}  // namespace iop
