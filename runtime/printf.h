/*
 * Formatted output: one engine, __printf, writing through a sink; printf and vprintf send the
 * text to the host debugger's console, snprintf and vsnprintf into a caller's buffer.
 */
#pragma once
#include "runtime/host_names.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// The head every sink begins with; each operation gets the whole sink record.
struct __sink {
    void (*emit)(__sink *sink, int c);  // only the low 8 bits of c are used
    void (*drain)(__sink *sink);        // once after the last character of a format
};

// Collects up to 15 characters, then hands them NUL-terminated to the host.
struct __consoleSink {
    __sink head;
    char chunk[16];
    uint32_t chunkLen;
    int32_t total;
};

// Stores the first capacity - 1 characters and counts the rest.
struct __stringSink {
    __sink head;
    char *dest;
    uint32_t total;
    uint32_t capacity;
};

// Formats fmt with the argument words in ap into sink, then drains the sink once.
void __printf(__sink *sink, const char *fmt, va_list ap);

// Each returns the number of characters the format produced.
int printf(const char *fmt, ...);
int vprintf(const char *fmt, va_list ap);

// The result is the length of the whole text, also when dest held only part of it; dest is
// NUL-terminated when capacity is at least 1, and a capacity of 0 leaves it untouched.
int snprintf(char *dest, size_t capacity, const char *fmt, ...);
int vsnprintf(char *dest, size_t capacity, const char *fmt, va_list ap);

// The number of characters of s before its NUL, but at most bound.
size_t strnlen(const char *s, size_t bound);
}
