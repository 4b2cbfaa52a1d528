// The built server libraries show the daemon their 13 entry points and the three hooks for the
// host (log-in audit, log-in pace, shed connections), the client library its 26, nothing else,
// and they stand on their own (the stack is linked in; nothing is left to resolve from the
// daemon).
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

// The library exports these names and no other, and every symbol it uses resolves from the
// system libraries alone.
void ExpectExactlyTheseExports(const std::string& path, const std::set<std::string>& expected) {
  std::istringstream lines(Shell("nm -D --defined-only '" + path + "'"));
  std::set<std::string> exported;
  std::string addr, type, name;
  while (lines >> addr >> type >> name) exported.insert(name);
  EXPECT_EQ(exported, expected);
  const std::string ldd = Shell("ldd -r '" + path + "' 2>&1");
  EXPECT_EQ(ldd.find("undefined symbol"), std::string::npos) << ldd;
  EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
  EXPECT_EQ(ldd.find("dedirar"), std::string::npos) << ldd;
}

}  // namespace

TEST(OpcuaLibraries, ExportExactlyTheirEntryPoints) {
  const std::set<std::string> expected = {
      "DLL_add",        "UA_ServerNetworkLayerTCP_dll", "setrunning_bool",          "getrunning_bool",
      "add_new_group",  "Add_new_perem",                "Add_All_perem_to_serv",    "Set_new_val_to_perem",
      "get_int32_valwrite_by_index",  "get_double_valwrite_by_index", "get_bool_valwrite_by_index",
      "Set_new_quality_to_perem",     "create_din_arrays",            "set_login_audit_callback",
      "set_login_pace_callback",      "set_shed_report_callback"};
  for (const char* file : {"libopcua.so", "libopcua3.so"}) {
    SCOPED_TRACE(file);
    ExpectExactlyTheseExports(opcuatest::LibraryDir() + "/" + file, expected);
  }
}

TEST(OpcuaLibraries, TheClientLibraryExportsExactlyItsTwentySixEntryPoints) {
  const std::set<std::string> expected = {
      "UA_getEndpoints_dll", "UA_connect_and_browse_dll", "UA_get_bresp_resultssize_dll",
      "UA_get_bresp_results_referencessize_dll", "UA_get_info_ref_dll", "UA_free_breq_dll", "UA_free_client_dll",
      "create_din_arrays_cli", "create_din_array_tag", "add_tag_to_cli_dll", "create_new_client_dll",
      "Subscriptions_manuallySendPublishRequest_dll", "Get_monitor_id_tag_dll", "Get_is_changed_tag_dll",
      "Get_type_tag_dll", "Get_bool_val_tag_dll", "Get_int32_val_tag_dll", "Get_double_val_tag_dll",
      "Get_source_timesamp_tag_dll", "Get_server_timesamp_tag_dll", "Delete_server_dll", "write_tag_dll",
      "write_tag_highlevel_dll", "Get_status_tag_dll", "Delete_UA_subscription_dll",
      "add_tag_to_cli_with_numeric_dll"};
  ASSERT_EQ(expected.size(), 26u);
  ExpectExactlyTheseExports(opcuatest::LibraryDir() + "/libopcuacli4.so", expected);
}
