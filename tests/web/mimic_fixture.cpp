/*
 * Builds a small project straight in the program's global tables and runs a real HTTP server over
 * it. Each Add helper raises the table's global counter and fills the entry at that index, so
 * numbering starts at 1 when the counter starts at 0. SetUp only configures the paths and the
 * server; a test adds its data and then calls Start, which opens the port that Get uses.
 */
#include "tests/web/mimic_fixture.h"

#include <sys/stat.h>

#include "web/mimic_server.h"

namespace webtest {

namespace {
template <class T>
void EnsureSize(std::vector<T>& v, int count) {
  // Makes index count valid with two entries to spare: count 1 gives size 4, indexes 0 to 3.
  // Growing may move the elements, so references taken earlier do not survive another Add call.
  if (static_cast<int>(v.size()) < count + 3) v.resize(static_cast<size_t>(count) + 3);
}
}  // namespace

// Unlike the other helpers this one does not resize its table, and it sets only the five fields
// below.
int AddTag(const std::string& name, const std::string& text, const std::string& rus, int upravlenie, uint8_t slot) {
  int i = ++kolTXT;
  Tx[i].perem = name;
  Tx[i].Text = text;
  Tx[i].Rus_name = rus;
  Tx[i].Upravlenie = upravlenie;
  Tx[i].slot = slot;
  return i;
}

int AddScheme(const std::string& name, const std::string& comment, const std::vector<std::string>& svg,
              bool hidden) {
  int k = ++Kol_List_schemes;
  EnsureSize(List_schemes, k);
  List_schemes[k].Name_sh = name;
  List_schemes[k].comment = comment;
  List_schemes[k].SVG = svg;
  List_schemes[k].DonNtShowLink = hidden;
  List_schemes[k].BackGroundColor = "#FFFFFF";
  return k;
}

int AddExtraPage(const std::string& name, const std::string& comment, int type, bool hidden) {
  int k = ++kol_List_users_schemes;
  EnsureSize(List_users_schemes, k);
  List_users_schemes[k].Name_sh = name;
  List_users_schemes[k].comment = comment;
  List_users_schemes[k].Type_of = type;
  List_users_schemes[k].DonNtShowLink = hidden;
  return k;
}

int AddUser(const std::string& name, const std::string& password, bool use_tu, bool kvitir,
            const std::vector<std::string>& deny) {
  int k = ++kol_Users_prof;
  EnsureSize(Users_prof, k);
  Users_prof[k].Name = name;
  Users_prof[k].passw = password;
  Users_prof[k].Use_TU = use_tu;
  Users_prof[k].Can_Kvitirov = kvitir;
  Users_prof[k].Sheme_permission = deny;
  return k;
}

void MimicServerTest::SetUp() {
  Mimic_logins().SetParams({});  // nothing counted by an earlier test of this process
  Application_path = dir.path();
  Application_exename = dir.path() + "/varevazad";
  OpenF_GPR = dir.path() + "/main.gpr";
  ::mkdir(WebMain().c_str(), 0755);
  server.BindAddress = "127.0.0.1";
  // Port 0 lets the kernel choose a free port, so the real number is known only after activation.
  server.DefaultPort = 0;
  server.Limits.Workers = 4;
  server.Limits.MaxBodyBytes = kMimicMaxBodyBytes;
  server.OnCommandGet = HTTPServer_CommandGet_svg;
}

// Runs before the members are destroyed, so the server is stopped while the temporary directory
// still exists.
void MimicServerTest::TearDown() { server.SetActive(false); }

// A failed ASSERT here leaves only Start, not the test that called it.
void MimicServerTest::Start() {
  server.SetActive(true);
  port = server.BoundPort();
  ASSERT_GT(port, 0);
}

}  // namespace webtest
