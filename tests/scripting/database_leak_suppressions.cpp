// libfbclient keeps what it sets up at its first use (character-set converters, the numbers of
// its SRP login) until the process ends, whatever the program frees; LeakSanitizer reports
// that as a leak of every test that touches Firebird, so it is told to pass it over.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n";
}
