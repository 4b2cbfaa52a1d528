// INI files: read whole, lines stripped of characters up to blank, ';' comments,
// case-insensitive section and key names, the first occurrence of a key counts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniFile {
 public:
  // Missing file: empty. Exists but unreadable: throws std::runtime_error.
  void LoadFromFile(const std::string& path);
  void LoadFromText(std::string_view text);  // text already decoded to UTF-8

  bool HasKey(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal with optional sign, or hex after "$"/"0x"; anything else gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // An integer setting with default 1/0; true when not 0.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Replaces the first occurrence of the key in the section (or appends it, creating the
  // section at the end when missing), keeping every other line as it stands.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  std::string ToText() const;
  // Writes a temporary file and renames it over `path`. Throws on failure.
  void SaveToFile(const std::string& path) const;

 private:
  struct Line {
    std::string raw;      // as read (without line end)
    std::string section;  // for a section header: its name; else empty
    std::string key;      // for a key line inside a section
    std::string value;
    int kind = 0;         // 0 other, 1 section header, 2 key line
    int owner = -1;       // index of the section header line the key belongs to
  };
  const Line* Find(std::string_view section, std::string_view key) const;
  std::vector<Line> lines_;
};

std::string StripBlanks(std::string_view s);  // strips characters of code 32 or lower
bool SameTextCI(std::string_view a, std::string_view b);  // ASCII case-insensitive

}  // namespace platform
