// Sanitizer settings built into every test binary, so they hold however a test is started.
// Leaks inside system libraries that keep caches until exit are not ours to fix.

extern "C" const char *__asan_default_options()
{
    return "detect_leaks=1";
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
