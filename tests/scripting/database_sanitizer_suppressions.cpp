// What the sanitizers report inside libfbclient and nowhere in our code:
// - LeakSanitizer: libfbclient keeps what it sets up at its first use (character-set
//   converters, the numbers of its SRP login) until the process ends, whatever the program
//   frees;
// - ThreadSanitizer: libfbclient takes two of its own mutexes in both orders while it attaches.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n";
}
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\n";
}
