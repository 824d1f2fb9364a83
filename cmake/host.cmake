# Host build: the virtual board, its libraries and every test. The firmware is built by a nested
# CMake run with the cross toolchain file, so one configure-and-build produces everything.
# Without a build type the board would be built unoptimised and run several times slower, with
# nothing to say so: a build that names none is RelWithDebInfo.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Debug, Release, RelWithDebInfo (the default) or MinSizeRel" FORCE)
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(IOP_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(IOP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra)
# Debug data compressed in objects and programs: a build's size is mostly its debug data, and a
# CI machine's disk may be small. gdb, libdw and the sanitizers' symbolizer read it as it is.
add_compile_options(-gz)
add_link_options(-gz)

include(ExternalProject)
set(IOP_FW_DIR ${CMAKE_BINARY_DIR}/firmware)
ExternalProject_Add(firmware
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${IOP_FW_DIR}
  CMAKE_ARGS -DIOP_FIRMWARE=ON
             -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
             -DCMAKE_BUILD_TYPE=MinSizeRel
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
if(UNICORN_VERSION VERSION_LESS 2.1)
  message(FATAL_ERROR "Unicorn ${UNICORN_VERSION} found; the board needs 2.1 or newer (scripts/install-deps.sh installs it)")
endif()
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

enable_testing()

add_subdirectory(runtime)
add_subdirectory(aes)
add_subdirectory(sim)
add_subdirectory(python)
add_subdirectory(examples)
add_subdirectory(tests)
