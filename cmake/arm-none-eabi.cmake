# Cross toolchain for the I/O processor: big-endian ARM926EJ-S, BE32 (no --be8), freestanding.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(IOP_CPU_FLAGS "-mbig-endian -mcpu=arm926ej-s -mthumb-interwork -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${IOP_CPU_FLAGS} -ffreestanding")
set(CMAKE_CXX_FLAGS_INIT "${IOP_CPU_FLAGS} -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${IOP_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mbig-endian -nostdlib -nostartfiles -Wl,-EB")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
