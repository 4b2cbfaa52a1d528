// The built server libraries show the daemon their 13 entry points and the log-in audit sink
// and nothing else, and stand on their own (the stack is linked in; nothing is left to
// resolve from the daemon).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "tests/opcua/node_runner.h"

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(OpcuaLibraries, ExportExactlyTheirEntryPoints) {
  const std::set<std::string> expected = {
      "DLL_add",        "UA_ServerNetworkLayerTCP_dll", "setrunning_bool",          "getrunning_bool",
      "add_new_group",  "Add_new_perem",                "Add_All_perem_to_serv",    "Set_new_val_to_perem",
      "get_int32_valwrite_by_index",  "get_double_valwrite_by_index", "get_bool_valwrite_by_index",
      "Set_new_quality_to_perem",     "create_din_arrays",            "set_login_audit_callback"};
  for (const char* file : {"libopcua.so", "libopcua3.so"}) {
    SCOPED_TRACE(file);
    const std::string path = opcuatest::LibraryDir() + "/" + file;
    std::istringstream lines(Shell("nm -D --defined-only '" + path + "'"));
    std::set<std::string> exported;
    std::string addr, type, name;
    while (lines >> addr >> type >> name) exported.insert(name);
    EXPECT_EQ(exported, expected);
    // Every symbol it uses resolves from the system libraries alone.
    const std::string ldd = Shell("ldd -r '" + path + "' 2>&1");
    EXPECT_EQ(ldd.find("undefined symbol"), std::string::npos) << ldd;
    EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
    EXPECT_EQ(ldd.find("dedirar"), std::string::npos) << ldd;
  }
}
