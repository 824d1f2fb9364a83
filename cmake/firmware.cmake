# Firmware build: every ELF runs on the big-endian ARM926 at 0x10010000.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Thumb for everything but the ARM-state start-up and stubs (those are assembly with .arm).
# No jump tables: Thumb-1 switch tables call libgcc helpers, and this toolchain ships no big-endian libgcc.
set(IOP_FW_COMPILE_OPTIONS -mthumb -Os -g -Wall -Wextra -fno-jump-tables -fno-common
    -ffunction-sections -fdata-sections)

# The same source gives the same ELFs, byte for byte, whatever the checkout's path, the build tree's
# path, the generator or the build type (saved boards and fleet summaries name the ELF's SHA-256).
# Paths in debug data and __FILE__ are relative to the checkout; the build tree, the compiler's
# working directory, is ".". Each target maps its own directory too: Make compiles there, Ninja at
# the top, and the last map that matches wins. The build type adds no flags: these are all of them.
set(IOP_FW_PREFIX_MAPS -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
    -ffile-prefix-map=$<TARGET_PROPERTY:BINARY_DIR>=.)
foreach(config IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL ${CMAKE_BUILD_TYPE})
  string(TOUPPER ${config} config)
  foreach(lang IN ITEMS C CXX ASM)
    set(CMAKE_${lang}_FLAGS_${config} "")
  endforeach()
endforeach()

set(IOP_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/app/iop.ld)

# Object libraries, so each ELF holds every object of its libraries (the stubs must all be present).
function(iop_fw_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${IOP_FW_COMPILE_OPTIONS}>
                         ${IOP_FW_PREFIX_MAPS})
endfunction()

# iop_fw_elf(name SOURCES ... LIBS ...): links one firmware ELF with the linker script.
function(iop_fw_elf name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${IOP_FW_COMPILE_OPTIONS}>
                         ${IOP_FW_PREFIX_MAPS})
  # The libraries' objects as link items, not sources: they follow the program's own objects in the
  # order given with every generator (Ninja puts a target's own objects after its other sources').
  foreach(lib IN LISTS ARG_LIBS)
    target_link_libraries(${name} PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_dependencies(${name} ${ARG_LIBS})
  target_link_options(${name} PRIVATE -T ${IOP_LINKER_SCRIPT} -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${IOP_LINKER_SCRIPT})
endfunction()

set(IOP_FW_LIBS fw_sys fw_runtime fw_board fw_aes)

add_subdirectory(sys)
add_subdirectory(runtime)
add_subdirectory(board)
add_subdirectory(aes)
add_subdirectory(app)
add_subdirectory(tests/target)
