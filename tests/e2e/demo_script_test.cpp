// scripts/demo never sends a person to a server that is not the demo's: with the mimic port
// held by another process it prints the service log's errors, stops what it started and
// ends non-zero.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_util.h"

namespace {

// Listens on 0.0.0.0:port; -1 when the port is taken.
int Hold(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(DemoScript, ARunThatCannotServeTheMimicPortFailsAndSaysWhy) {
  const int plantPort = Hold(1502);
  if (plantPort < 0) GTEST_SKIP() << "port 1502 (the demo plant's) is in use here";
  ::close(plantPort);
  const int held = Hold(8082);  // -1: another process holds it already, which is the case too
  testutil::TempDir home;
  const std::string src = DEDIRAR_SOURCE_DIR;
  const std::string out = home.file("out.txt");
  const std::string cmd = "cd '" + src + "' && DEMO_BUILD='" + std::string(DEDIRAR_BINARY_DIR) + "' DEMO_HOME='" +
                          home.path() + "' scripts/demo >'" + out + "' 2>&1";
  const int status = std::system(cmd.c_str());
  if (held >= 0) ::close(held);
  const std::string text = testutil::ReadFile(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("the demo does not serve on port 8082"), std::string::npos) << text;
  EXPECT_NE(text.find("Ошибка Start_WebServ_main"), std::string::npos) << text;
  EXPECT_EQ(text.find("Mimic web HMI"), std::string::npos) << text;
  // Nothing of the demo is left running.
  const std::string left = "pgrep -f '[p]lant.py --port 1502' >/dev/null";
  EXPECT_NE(std::system(left.c_str()), 0);
  EXPECT_EQ(std::system(("cd '" + src + "' && DEMO_HOME='" + home.path() + "' scripts/demo stop >/dev/null").c_str()), 0);
}
