/*
 * Chooses the code page of script text from the process's locale, caches it process-wide, and
 * converts text to and from it; setting a page replaces the cached choice for later conversions.
 */
#include "scripting/lua_code_page.h"

#include <atomic>
#include <cstdlib>

#include "platform/text_encoding.h"

namespace {

// -1 until first asked; then the TLuaCodePage value.
std::atomic<int> g_codePage{-1};

TLuaCodePage FromEnvironment() {
  // The first non-empty variable decides alone: LC_ALL=C with LANG=ru_RU gives UTF-8.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return Lua_code_page_of_locale(v);
  }
  return TLuaCodePage::Utf8;
}

}  // namespace

TLuaCodePage Lua_code_page_of_locale(std::string_view locale) {
  // The encoding suffix plays no part: "ru_RU.UTF-8" is cut to "ru" and gives Cp1251. Without a
  // separator the whole name is compared.
  const size_t end = locale.find_first_of("_.@");
  const std::string_view language = locale.substr(0, end);
  return language == "ru" ? TLuaCodePage::Cp1251 : TLuaCodePage::Utf8;
}

TLuaCodePage Lua_code_page() {
  int v = g_codePage.load(std::memory_order_relaxed);
  if (v < 0) {
    v = static_cast<int>(FromEnvironment());
    g_codePage.store(v, std::memory_order_relaxed);
  }
  return static_cast<TLuaCodePage>(v);
}

void Set_lua_code_page(TLuaCodePage cp) { g_codePage.store(static_cast<int>(cp), std::memory_order_relaxed); }

std::string To_lua_text(std::string_view s) {
  if (Lua_code_page() == TLuaCodePage::Cp1251) return platform::EncodeSingleByte(s, platform::SingleByteCodePage::kWindows1251);
  return std::string(s);
}

std::string From_lua_text(std::string_view s) {
  if (Lua_code_page() == TLuaCodePage::Cp1251) return platform::DecodeSingleByte(s, platform::SingleByteCodePage::kWindows1251);
  // The bytes are copied unchecked, so invalid UTF-8 reaches the caller.
  return std::string(s);
}
