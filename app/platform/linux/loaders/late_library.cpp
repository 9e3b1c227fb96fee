/*
 * Loads a shared library on demand and finds one of its symbols by name; either failure is logged
 * and gives null.
 */
#include "platform/late_library.h"

#include "platform/log.h"

#include <dlfcn.h>

namespace velta::Platform {

void *lateSymbol(const char *soname, const char *name)
{
    // Loaded again, it is only counted again.
    if (!dlopen(soname, RTLD_NOW | RTLD_GLOBAL)) {
        qCWarning(lcApp) << soname << "did not load:" << dlerror();
        return nullptr;
    }
    // The global scope includes the library thanks to RTLD_GLOBAL. Its handle is never closed, so
    // the symbol stays valid.
    void *symbol = dlsym(RTLD_DEFAULT, name);
    if (!symbol)
        qCWarning(lcApp) << name << "is not in" << soname;
    return symbol;
}

} // namespace velta::Platform
