// The browser tests' fixture: the real daemon (DaemonTest) with the demo's browser files, and a
// script of this folder run by node against it, its step lines echoed.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/polling/peers.h"
#include "tests/support/daemon_fixture.h"

namespace browsertest {

inline const std::string kSource = DEDIRAR_SOURCE_DIR;

struct BrowserDaemonTest : testutil::DaemonTest {
  void SetUp() override {
    testutil::DaemonTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(std::filesystem::exists(kSource + "/tests/browser/node_modules/playwright-core"))
        << "run scripts/install-deps (npm ci in tests/browser)";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"));
  }

  // Where the screenshots go: the build folder of these tests.
  static std::string ShotDir() {
    const std::string shots = std::string(DEDIRAR_BINARY_DIR) + "/tests/browser";
    std::filesystem::create_directories(shots);
    return shots;
  }

  // Copies the demo's browser files (jQuery, AngularJS, w2ui, Chart.js, ...) into web_main.
  bool InstallWebFiles() {
    return std::system(("'" + kSource + "/demo/install-web-files' '" + app + "/web_main' >/dev/null").c_str()) == 0;
  }

  // Runs tests/browser/<script> with the environment `env` (each "NAME=value") and gives its
  // "PASS" or "FAIL ..." line; `onLine` sees every other line with the script's process.
  std::string RunBrowserScript(const std::string& script, std::vector<std::string> env,
                               const std::function<void(const std::string&, polltest::ChildProcess&)>& onLine = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "SHOT_DIR=" + ShotDir(), "HOME=" + home.path()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/usr/bin/node", kSource + "/tests/browser/" + script});
    polltest::ChildProcess node;
    if (!node.Start(argv)) return "FAIL node did not start";
    for (;;) {
      const std::string line = node.ReadLine(std::chrono::seconds(60));
      if (line.empty()) return "FAIL no output from the browser script";
      std::printf("  browser: %s\n", line.c_str());
      if (line == "PASS" || line.rfind("FAIL", 0) == 0) return line;
      if (onLine) onLine(line, node);
    }
  }
};

}  // namespace browsertest
