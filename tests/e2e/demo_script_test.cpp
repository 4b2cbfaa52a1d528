// scripts/demo never sends a person to a server that is not the demo's: a port held by another
// process, or a port that is no port, is named with the variable that moves the demo, before
// anything of the demo starts; the run ends non-zero and leaves nothing running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

TEST(DemoScript, APortThatCannotBeServedIsNamedWithItsVariable) {
  const std::string src = DEDIRAR_SOURCE_DIR;
  const std::string self = "pid=" + std::to_string(::getpid()) + ",";
  struct Case {
    const char* variable;  // the port this case spoils
    bool held;             // held by this process, else given as "abc"
    std::string says;      // what the script says about it
  };
  const Case cases[] = {
      {"DEMO_MIMIC_PORT", true, ") is in use by "},
      {"DEMO_PLANT_PORT", true, ") is in use by "},
      {"DEMO_OPCUA_PORT", false, "DEMO_OPCUA_PORT=abc is no port (1..65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    testutil::TempDir home;
    const char* names[] = {"DEMO_MIMIC_PORT", "DEMO_CLASSIC_PORT", "DEMO_OPCUA_PORT", "DEMO_PLANT_PORT"};
    std::string env, port;
    int held = -1;
    for (const char* name : names) {
      std::string value = std::to_string(testutil::FreeTcpPort());
      if (name == std::string(c.variable)) {
        if (c.held) {
          held = Hold(std::stoi(value));
          ASSERT_GE(held, 0);
          port = value;
        } else {
          value = "abc";
        }
      }
      env += std::string(name) + "=" + value + " ";
    }
    const std::string out = home.file("out.txt");
    const std::string cmd = "cd '" + src + "' && " + env + "DEMO_BUILD='" + std::string(DEDIRAR_BINARY_DIR) +
                            "' DEMO_HOME='" + home.path() + "' scripts/demo >'" + out + "' 2>&1";
    const int status = std::system(cmd.c_str());
    if (held >= 0) ::close(held);
    const std::string text = testutil::ReadFile(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << text;
    if (c.held) {
      // The port, the variable, the holder (this test) and what to do.
      EXPECT_NE(text.find("port " + port + " (" + c.variable + c.says), std::string::npos) << text;
      EXPECT_NE(text.find(self), std::string::npos) << text;
      EXPECT_NE(text.find(std::string("set ") + c.variable + " to a free port"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Mimic web HMI"), std::string::npos) << text;
    // Nothing of the demo started: no plant, no daemon, no log of one.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.plant.log")) << text;
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/varevazad/log_service.txt")) << text;
    EXPECT_EQ(std::system(("cd '" + src + "' && DEMO_HOME='" + home.path() + "' scripts/demo stop >/dev/null").c_str()),
              0);
  }
}
