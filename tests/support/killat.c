// Preloaded into a program under test: it is killed (SIGKILL) just before
// its N-th call that removes or renames a name in the file system (unlink,
// unlinkat, rmdir, rename, renameat, renameat2), over all its threads, N
// from QTEST_KILL_AT. Programs it starts count nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static long killAt;
static long calls;

__attribute__((constructor)) static void ReadKillPoint(void) {
    const char* at = getenv("QTEST_KILL_AT");
    killAt = at ? atol(at) : 0;
    unsetenv("QTEST_KILL_AT");
}

static void Count(void) {
    if (killAt > 0 && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == killAt) kill(getpid(), SIGKILL);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int unlink(const char* path) {
    Count();
    return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
    Count();
    return REAL(unlinkat)(dir, path, flags);
}

int rmdir(const char* path) {
    Count();
    return REAL(rmdir)(path);
}

int rename(const char* from, const char* to) {
    Count();
    return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    Count();
    return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    Count();
    return REAL(renameat2)(fromDir, from, toDir, to, flags);
}
