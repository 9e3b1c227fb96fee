// Sanitizer settings built into every test binary, so they hold however a test is started.
// Leaks inside system libraries that keep caches until exit are not ours to fix.

// intercept_tls_get_addr=0: GCC 12's runtime takes a thread-local block of a loaded
// library that malloc happens to place 16 bytes past a page start for a block of an old
// glibc, reads the two words before it (the allocator's chunk header) as its bounds, and
// the exit leak check dies scanning them ("Tracer caught signal 11"). Which block lands
// there changes with any allocation anywhere. Without the interception the leak check
// still sees those blocks: they are the loader's allocations, which it scans as roots.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=1:intercept_tls_get_addr=0";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libpulse.so\n"
           "leak:libsrt-gnutls.so\n";
}
