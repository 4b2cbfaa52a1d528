#include "app/daemon.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "app/app_object.h"
#include "app/directory_lock.h"
#include "app/service.h"
#include "app/start_report.h"
#include "app/wiring.h"
#include "core/arrays_vars.h"
#include "core/project_loader.h"
#include "core/service_log.h"
#include "core/settings_files.h"
#include "core/timer_thread.h"
#include "platform/descriptor_limit.h"
#include "platform/file_io.h"
#include "platform/log_text.h"
#include "polling/polling_service.h"
#include "web/web_service.h"

namespace {

std::atomic<int> g_hupPending{0};

void Notice(const char* msg) { ::syslog(LOG_NOTICE, "%s", msg); }

// A start-up condition that is no error but leaves the daemon with nothing to do: one
// warning in the system log (the service log may not be writable then).
void Warning(const std::string& msg) { ::syslog(LOG_WARNING, "Warning: %s", platform::ForLog(msg).c_str()); }

[[noreturn]] void ForkFailure(const char* msg) {
  // Not handled by the daemon: the text goes to standard error, nothing to the system log.
  std::fprintf(stderr, "%s\n", msg);
  std::fflush(stderr);
  ::_exit(217);
}

void OpenSystemLog() { ::openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

// A peer that closes or resets a connection while we send to it is a closed connection, never
// the end of the daemon: sendfile has no MSG_NOSIGNAL, nor have the client libraries' own
// sends. Set before any thread starts, so every thread inherits it.
void IgnoreBrokenPipes() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void CloseAllDescriptors() {
  long maxfd = ::sysconf(_SC_OPEN_MAX);
  if (maxfd < 0) maxfd = 1024;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 0u, ~0u, 0u) == 0) return;
#endif
  for (long fd = maxfd; fd >= 0; --fd) ::close(static_cast<int>(fd));
}

void Daemonise() {
  Notice("before 1st fork() - original process");
  pid_t pid = ::fork();
  Notice("after 1st fork() - the child is born");
  if (pid < 0) ForkFailure("Error forking the process");
  if (pid > 0) ::_exit(0);
  Notice("the parent is killed!");

  if (::setsid() < 0) ForkFailure("Impossible to create an independent session");
  Notice("session created and process group ID set");

  // The running flag is set before the handlers exist, so an early SIGTERM is not lost.
  running = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = HandleSignals;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Notice("before 2nd fork() - child process");
  pid = ::fork();
  Notice("after 2nd fork() - the grandchild is born");
  if (pid < 0) ForkFailure("Error forking the process");
  if (pid > 0) ::_exit(0);
  Notice("the 1st child is killed!");

  // The log's socket is closed first and opened again once 0-2 are on /dev/null, so no
  // descriptor of ours ever receives log datagrams.
  ::closelog();
  CloseAllDescriptors();
  int fd = ::open("/dev/null", O_RDWR);
  if (fd >= 0) {
    if (fd != 0) ::dup2(fd, 0);
    ::dup2(0, 1);
    ::dup2(0, 2);
    if (fd > 2) ::close(fd);
  }
  OpenSystemLog();
  Notice("file descriptors closed");
  Notice("stdin, stdout, stderr redirected to /dev/null");

  static const char kTest[] = "Test writeln\n";
  ssize_t ignored = ::write(1, kTest, sizeof kTest - 1);
  (void)ignored;
  Notice("if you see this message the daemon isn't crashed writing on stdout!");

  ::umask(027);
  Notice("file permission changed to 750");
  if (::chdir("/") != 0) {
    // "/" always exists; nothing to report beyond the log line below.
  }
  Notice("changed directory to \"/\"");
  Notice("daemon started");
}

}  // namespace

void HandleSignals(int sig) {
  if (sig == SIGTERM) running = false;
  else if (sig == SIGHUP) g_hupPending.fetch_add(1);
}

std::string ChooseApplicationDirectory(const std::string& home) {
  std::string cand = home + "/varevazad";
  if (platform::DirectoryExists(cand)) return cand;
  return "/etc/varevazad";
}

void SetDirectoryGlobals(const std::string& dir) {
  OpenF_GPR = dir + "/main.gpr";
  Application_path = dir;
  Application_exename = dir + "/varevazad";
  Library_so_path = dir;
}

void InitFormatSettings() { platform::SetDefaultFormatSettings(platform::FormatSettingsFromLocale("")); }

void Start_yorbcada() {
  Wire_subsystems();
  Varevazad = new TYorb_scada_obj();
  const char* home = std::getenv("HOME");
  const std::string homeCandidate = std::string(home ? home : "") + "/varevazad";
  SetDirectoryGlobals(ChooseApplicationDirectory(home ? home : ""));
  // Before anything is written there: a second daemon on the same directory ends here,
  // leaving the first one's files alone.
  std::string lockWarning;
  Lock_application_directory(Application_path, lockWarning);
  if (!lockWarning.empty()) Warning(lockWarning);
  if (!platform::DirectoryExists(Application_path)) {
    // Both places looked at: a wrong HOME is the usual cause.
    const std::string looked = homeCandidate + " ($HOME/varevazad) and " + Application_path;
    Report_start_cause("application directory " + Application_path + " not found; looked at " + looked,
                       "каталог приложения не найден: " + platform::ForLog(looked));
    LogService("Каталог приложения не найден: " + platform::ForLog(Application_path));
  }
  Open_project_file();
  Prepare_SVG_Thread();
  Start_Threads();
  Open_cnf_ini_File();
  Start_service();
  Start_timers_emul();
  Finish_start_report();
}

void Open_project_file() {
  const std::string project = OpenF_GPR + "utf8";
  // Every line the loader writes tells of something it could not read.
  TServiceLogCapture loaderLines;
  Open_Gpr_File();
  if (Project_file_state() == TProjectFileState::kMissing)
    Report_start_cause("project file " + project + " not found", "файл проекта не найден: " + platform::ForLog(project));
  else if (Project_file_state() == TProjectFileState::kEmpty)
    Report_start_cause("project file " + project + " is empty", "файл проекта пуст: " + platform::ForLog(project));
  else if (!loaderLines.Lines().empty()) {
    std::string what;
    for (const std::string& l : loaderLines.Lines()) what += (what.empty() ? "" : "; ") + l;
    Report_start_cause("project file " + project + " read only in part: " + what,
                       "файл проекта прочитан не полностью: " + platform::ForLog(project) + " (" + what + ")");
  }
}

void RunMainLoop() {
  while (running) {
    struct timespec ts = {1, 0};
    // A signal cuts the sleep short; the flag is tested at once.
    ::nanosleep(&ts, nullptr);
    while (g_hupPending.load() > 0) {
      g_hupPending.fetch_sub(1);
      Notice("daemon: reloading config");
    }
  }
}

void DaemonMain() {
  IgnoreBrokenPipes();
  OpenSystemLog();
  if (::getppid() == 1) {
    Notice("Nothing to do, I'm already a daemon");
    ::_exit(0);
  }
  Daemonise();
  // Room for the history files kept open (one per archived tag and day); after Daemonise, which
  // closes every descriptor up to the limit.
  platform::RaiseDescriptorLimit();
  // Large blocks (feed texts, readings of the tag table) go back to the system when freed.
  // Otherwise glibc raises its mapping threshold after the first such free, and every HTTP
  // worker's arena keeps the large blocks it once held: 134 MB instead of 92 MB with 64 clients
  // of the feed of all tags, 15000 tags, 90 endpoints and an OPC UA client on every item.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  int status = 0;
  // The running flag was set in Daemonise before the handlers: a SIGTERM that came since (a
  // stop right after "daemon started") must not be undone here.
  try {
    InitFormatSettings();
    Start_yorbcada();
    RunMainLoop();
    Stop_service();
    status = 0;
  } catch (const std::exception& e) {
    ::syslog(LOG_ERR, "Error: %s", e.what());
    status = 1;
  } catch (...) {
    ::syslog(LOG_ERR, "Error: %s", "unknown error");
    status = 1;
  }
  Notice("daemon stopped");
  ::closelog();
  // Threads that still run (outgoing links) end with the process; no destructor runs.
  ::_exit(status);
}
