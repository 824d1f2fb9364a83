/*
 * The console sink: characters go to the host debugger in NUL-terminated pieces of at most
 * 15, one host call per piece, the last piece at the end of each call.
 */
#include "runtime/printf.h"
#include "runtime/vio.h"

extern "C" {
static void __ioFlush(__sink *sink)
{
    __consoleSink *s = reinterpret_cast<__consoleSink *>(sink);
    if (s->chunkLen == 0) return;
    s->chunk[s->chunkLen] = '\0';
    s->chunkLen = 0;
    __sys_write0(reinterpret_cast<uintptr_t>(s->chunk));
}

static void __ioWritec(__sink *sink, int c)
{
    __consoleSink *s = reinterpret_cast<__consoleSink *>(sink);
    s->chunk[s->chunkLen++] = static_cast<char>(c);
    s->total++;
    if (s->chunkLen == 15) s->head.drain(sink);
}

int vprintf(const char *fmt, va_list ap)
{
    __consoleSink s;
    s.head.emit = __ioWritec;
    s.head.drain = __ioFlush;
    s.chunkLen = 0;
    s.total = 0;
    __printf(&s.head, fmt, ap);
    return s.total;
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
}  // extern "C"
