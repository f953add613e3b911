// In a coverage build (scripts/coverage.sh) every test links with
// -Wl,--wrap=_exit, and this writes the process's gcov counts before it
// ends: _exit skips the exit handler that would, and forked children of
// tests end with it.
#ifdef ORVAK_COVERAGE
extern "C" {
void __gcov_dump();
[[noreturn]] void __real__exit(int status);

[[noreturn]] void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
}
#endif
