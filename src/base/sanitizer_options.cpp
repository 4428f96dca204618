// The sanitizer settings every sanitised executable of the project starts
// with (linked into each one, see the top-level CMakeLists.txt); a setting
// in ASAN_OPTIONS still overrides its value here.
//
// intercept_tls_get_addr=0: from its __tls_get_addr interceptor the runtime
// records the dynamic thread-local block of a library opened at run time
// (libcurl and what it loads) only when the block looks like one of a glibc
// older than 2.19, a test on the block's address that now and then holds by
// chance. The range it then records is not memory at all, and at exit
// LeakSanitizer's tracer dies scanning it ("Tracer caught signal 11") after
// every test had passed: about one start in fifty of the binaries that use
// libcurl. The leak check loses nothing: this glibc takes those blocks from
// malloc and keeps them in the thread's vector, so they are scanned as heap.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
