#pragma once

namespace velta::Platform {

// A function of a small system library that only a feature used now and then calls, so the
// library is loaded at that feature's first call instead of at start. `soname` is loaded
// globally and `name` looked up by name, so a preloaded stand-in comes first, as it would
// for a linked library. Null (and logged) when either is missing. Any thread.
void *lateSymbol(const char *soname, const char *name);

template <typename Function>
Function *lateFunction(const char *soname, const char *name)
{
    return reinterpret_cast<Function *>(lateSymbol(soname, name));
}

} // namespace velta::Platform
