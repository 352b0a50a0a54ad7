#include "common/backtrace.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Common {

namespace {

// The walk uses the system's own unwinder, the one C++ exceptions use: a
// second unwinder in the process would take over _Unwind_* for some
// libraries and abort exceptions that cross between the two.
struct Walk {
    int skip = 1;            // the frame of LogBacktrace itself
    int frame = 0;           // number of the next printed frame
    uintptr_t innerCfa = 0;  // the callee's frame address: this frame's stack pointer (not ARM)
};

// A code address without ARM's Thumb bit, which symbols of Thumb functions
// carry and unwind entries do not.
uintptr_t CodeAddress(uintptr_t address) {
#if defined(__arm__)
    return address & ~uintptr_t{1};
#else
    return address;
#endif
}

// Straight to the descriptor: printf would take standard output's lock,
// which another thread may hold for good, and allocate the stream's buffer
// on its first use, inside an allocator that the signal interrupted.
void WriteLine(const char* line, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, line, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line += n;
        length -= static_cast<size_t>(n);
    }
}

_Unwind_Reason_Code PrintFrame(struct _Unwind_Context* context, void* arg) {
    Walk& walk = *static_cast<Walk*>(arg);
    const uintptr_t ip = _Unwind_GetIP(context);
#if defined(__arm__)
    // ARM's unwinder gives no frame address; its register set holds the
    // frame's stack pointer itself.
    const uintptr_t sp = _Unwind_GetGR(context, 13);
#else
    const uintptr_t sp = walk.innerCfa;
    walk.innerCfa = _Unwind_GetCFA(context);
#endif
    if (walk.skip > 0) {
        --walk.skip;
        return _URC_NO_REASON;
    }
    if (ip == 0) return _URC_END_OF_STACK;
    // The function's start, from its unwind entry (ARM's unwinder has no
    // _Unwind_FindEnclosingFunction). A symbol names the frame only when it
    // starts there: the nearest exported symbol below a static function is
    // another function.
    const uintptr_t start = CodeAddress(_Unwind_GetRegionStart(context));
    const char* name = "";
    Dl_info info;
    // The return address may lie past the call's end: look it up one byte in.
    if (dladdr(reinterpret_cast<void*>(ip - 1), &info) != 0 && info.dli_sname != nullptr &&
        CodeAddress(reinterpret_cast<uintptr_t>(info.dli_saddr)) == start) {
        name = info.dli_sname;
    }
    const uintptr_t offset = start != 0 ? ip - start : 0;
    char line[384];
    const int length = snprintf(line, sizeof line, "BT %d: IP:0x%lx SP:0x%lx OFFP:0x%lx symbol: %s\n",
                                walk.frame, static_cast<unsigned long>(ip), static_cast<unsigned long>(sp),
                                static_cast<unsigned long>(offset), name);
    // A name cut short still ends its line.
    if (length >= static_cast<int>(sizeof line)) line[sizeof line - 2] = '\n';
    WriteLine(line, length < static_cast<int>(sizeof line) ? static_cast<size_t>(length) : sizeof line - 1);
    ++walk.frame;
    return _URC_NO_REASON;
}

}  // namespace

void LogBacktrace() {
    // What the stream holds goes first, if it can without waiting.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    Walk walk;
    _Unwind_Backtrace(&PrintFrame, &walk);
}

}  // namespace Common
