// Preloaded into a program under test: a command the sound server client library builds on
// its own thread ("threaded-ml") waits a moment between the connection's state check and
// the send, as that thread does when a loaded machine preempts it there. A connection torn
// down meanwhile without that thread's lock is then caught every time instead of now and
// then. Nothing else changes.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace {

// The client library's common part, loaded privately with the sound plugin, so that
// RTLD_NEXT does not reach it: found among the loaded objects by its name.
void *loadedPulseCommon()
{
    const char *path = nullptr;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *found) {
            if (std::strstr(info->dlpi_name, "/libpulsecommon-") == nullptr)
                return 0;
            *static_cast<const char **>(found) = info->dlpi_name;
            return 1;
        },
        &path);
    return path ? ::dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void *pa_tagstruct_new()
{
    using Make = void *(*)();
    static Make real = reinterpret_cast<Make>(::dlsym(loadedPulseCommon(), "pa_tagstruct_new"));
    char name[16] = "";
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::strcmp(name, "threaded-ml") == 0)
        ::usleep(20000);
    return real();
}
