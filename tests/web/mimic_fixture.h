// A project in memory and a mimic server on a kernel-chosen loopback port.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "core/project_records.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"
#include "web/http_server.h"

namespace webtest {

// Adds tag kolTXT + 1 and gives its index.
int AddTag(const std::string& name, const std::string& text, const std::string& rus = "", int upravlenie = 0,
           uint8_t slot = 1);
// Adds a scheme (loaded state) and gives its number.
int AddScheme(const std::string& name, const std::string& comment, const std::vector<std::string>& svg,
              bool hidden = false);
int AddExtraPage(const std::string& name, const std::string& comment, int type = 0, bool hidden = false);
int AddUser(const std::string& name, const std::string& password, bool use_tu, bool kvitir,
            const std::vector<std::string>& deny = {});

class MimicServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Start();
  std::string WebMain() const { return dir.path() + "/web_main"; }
  HttpReply Get(const std::string& target, const std::string& extra = "") {
    return Exchange(port, Request("GET", target, extra));
  }

  testutil::TempDir dir;
  THttpServer server;
  int port = 0;
};

}  // namespace webtest
