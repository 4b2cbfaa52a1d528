/*
 * Runs a Node script as a child process and turns what it leaves behind into a result. Start forks
 * and sends the child's output to files in the scratch folder; Wait polls for its end, then reads
 * them. While pid_ is positive there is a child still to be reaped, which the destructor kills.
 */
#include "tests/opcua/node_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace opcuatest {

std::string LibraryDir() { return DEDIRAR_OPCUA_LIB_DIR; }

NodeProcess::NodeProcess() = default;

NodeProcess::~NodeProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void NodeProcess::Start(const std::string& script, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  const std::string dir = std::string(DEDIRAR_SOURCE_DIR) + "/tests/opcua";
  std::vector<std::string> argv = {"node", dir + "/js/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  // Files, unlike pipes, do not fill up and block the child while nobody reads, and Errors can
  // look at them during the run.
  const std::string outFile = tmp_.file("stdout"), errFile = tmp_.file("stderr");
  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", tmp_.path().c_str(), 1);
    ::setenv("SCRATCH", tmp_.path().c_str(), 1);
    // putenv keeps the pointer itself, so the strings in env must live until exec replaces the
    // process.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp("node", cargv.data());
    ::_exit(127);
  }
}

NodeResult NodeProcess::Wait(int timeoutSec) {
  NodeResult r;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  int status = 0;
  while (pid_ > 0) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      r.err = "time-out\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // A signal is reported as a shell does: SIGKILL (9) gives 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = testutil::ReadFile(tmp_.file("stdout"));
  r.err += testutil::ReadFile(tmp_.file("stderr"));
  std::string last = r.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // Log lines may come before the result: "log\n{}\n" leaves "{}". Text that is not JSON leaves
  // json null.
  size_t nl = last.rfind('\n');
  if (nl != std::string::npos) last = last.substr(nl + 1);
  try {
    r.json = nlohmann::json::parse(last);
  } catch (...) {
  }
  return r;
}

bool NodeProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Clearing the pid keeps the destructor from signalling a process that has since been given the
  // same number.
  pid_ = -1;
  return true;
}

std::string NodeProcess::Errors() const { return testutil::ReadFile(tmp_.file("stderr")); }

NodeResult RunNode(const std::string& script, const std::vector<std::string>& args, int timeoutSec) {
  NodeProcess p;
  p.Start(script, args);
  return p.Wait(timeoutSec);
}

}  // namespace opcuatest
