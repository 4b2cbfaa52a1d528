// What the sanitizers report inside the client libraries and nowhere in our code:
// - LeakSanitizer: libfbclient keeps what it sets up at its first use (character-set
//   converters, the numbers of its SRP login) until the process ends, whatever the program
//   frees;
// - ThreadSanitizer: libfbclient takes two of its own mutexes in both orders while it attaches;
//   unixODBC's SQLCancel clears the statement's diagnostics without the statement's lock while
//   the statement runs on the writer thread (a cancel from another thread is what it is for).
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n";
}
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\nrace:libodbc.so\n";
}
