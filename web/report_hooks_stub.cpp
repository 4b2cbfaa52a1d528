// Stand-ins for the journal and archive feeds and the classic report pages, which are not
// built yet: they append nothing, so the mimic router answers 404.
#include "web/report_hooks.h"

void Ask_json_reg(const std::string&, const std::string&, platform::StringList&) {}
void Ask_json_analog(const std::string&, const std::string&, platform::StringList&) {}
void Ask_json_chart(const std::string&, const std::string&, platform::StringList&) {}
void Ask_verh(const std::string&, platform::StringList&) {}
void Ask_Alarm(const std::string&, const std::string&, platform::StringList&) {}
void Ask_client(const std::string&, const std::string&, platform::StringList&) {}
void Ask_Arch(const std::string&, const std::string&, platform::StringList&) {}
void Ask_niz(const std::string&, platform::StringList&) {}
