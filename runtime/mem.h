/*
 * Memory helpers with the standard signatures. In the firmware they are the project's own
 * (runtime/memcmp.cpp, memcpy.cpp, memset.cpp: whole-word writes in the low 24 MiB); in the
 * host build these declarations are the host C library's.
 */
#pragma once
#include <stddef.h>

extern "C" {
int memcmp(const void *a, const void *b, size_t n);
void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *dest, int value, size_t n);
}
