#include "common/backtrace.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstdio>
#include <cstring>

namespace Common {

void LogBacktrace() {
    unw_context_t context;
    unw_cursor_t cursor;
    unw_getcontext(&context);
    unw_init_local(&cursor, &context);
    int frame = 0;
    while (unw_step(&cursor) > 0) {
        char name[256];
        memset(name, 0, sizeof(name));
        unw_word_t offset = 0;
        unw_word_t ip = 0;
        unw_word_t sp = 0;
        if (unw_get_proc_name(&cursor, name, sizeof(name), &offset) != 0) offset = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        unw_get_reg(&cursor, UNW_REG_SP, &sp);
        printf("BT %d: IP:0x%lx SP:0x%lx OFFP:0x%lx symbol: %s\n", frame, static_cast<unsigned long>(ip),
               static_cast<unsigned long>(sp), static_cast<unsigned long>(offset), name);
        ++frame;
    }
    fflush(stdout);
}

}  // namespace Common
