#include "tests/preamp/lua/hostthrows.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace {

std::atomic<long> thrown{0};

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

namespace qtest {

long HostExceptionsThrown() { return thrown.load(); }

}  // namespace qtest

// The program exports its symbols (backtraces need them), so the throws of
// the C++ library come here too.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    static const auto real = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (real == nullptr) std::abort();
    thrown.fetch_add(1);
    real(object, type, destroy);
    std::abort();
}
}  // namespace __cxxabiv1
