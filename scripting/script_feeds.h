// Script-backed JSON feeds: a feed name that no other builder of the mimic router names is
// the JSON feed name of a Lua script, which builds the reply.
#pragma once
#include <functional>
#include <string>

#include "platform/string_list.h"

// Appends the reply of the script whose feed name is `name`, given the raw query; appends
// nothing (the router answers 404) when no script bears that feed name. `client_gone`, when
// given, tells whether the client that asked has gone: a script still running then ends
// within a second.
void Ask_json_USER(const std::string& name, const std::string& query, platform::StringList& lines,
                   const std::function<bool()>& client_gone = {});
