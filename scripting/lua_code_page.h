// How texts cross between the system (UTF-8) and Lua scripts: in windows-1251 under a
// Russian locale, so that Lua's string functions see one byte per Cyrillic letter; as UTF-8
// unchanged under every other locale (windows-1252 would turn Cyrillic names into '?').
#pragma once
#include <string>
#include <string_view>

enum class TLuaCodePage { Utf8, Cp1251 };

// The code page of the process: the language of the locale that LC_ALL, LC_CTYPE or LANG
// names (the first one set), taken once.
TLuaCodePage Lua_code_page();
// The rule for a locale name such as "ru_RU.UTF-8", "C" or "en_US".
TLuaCodePage Lua_code_page_of_locale(std::string_view locale);
// Replaces the process's code page (tests).
void Set_lua_code_page(TLuaCodePage cp);

// System text to the text a script sees, and back.
std::string To_lua_text(std::string_view s);
std::string From_lua_text(std::string_view s);
