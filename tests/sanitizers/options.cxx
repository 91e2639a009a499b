// Linked into every instrumented program, so that each run, however it is
// started, fails at the first report that the suppressions beside this file
// do not name. Options set in the environment still come on top.

extern "C" {
const char* __asan_default_options() {
  return "detect_leaks=1:abort_on_error=1";
}

const char* __lsan_default_options() {
  return "suppressions=" PELMORA_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" PELMORA_SANITIZER_DIR "/ubsan.supp";
}
}
