/*
 * Keeps an INI file as a list of lines, each with its raw text and, for headers and keys, the
 * parsed parts. Lookups use the parsed parts and saving writes the raw text, so a change must
 * update both. Key lines refer to their header by its index in the list, which is why an insertion
 * has to renumber the owners behind it.
 */
#include "platform/ini_file.h"

#include "platform/file_io.h"
#include "platform/number_text.h"
#include "platform/string_list.h"
#include "platform/text_encoding.h"

namespace platform {

std::string StripBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

bool SameTextCI(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

void IniFile::LoadFromFile(const std::string& path) {
  lines_.clear();
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return;
  LoadFromText(DecodeTextFile(bytes));
}

void IniFile::LoadFromText(std::string_view text) {
  lines_.clear();
  int section = -1;
  for (auto& raw : SplitLines(text)) {
    Line l;
    l.raw = raw;
    std::string t = StripBlanks(raw);
    if (!t.empty() && t[0] != ';') {
      if (t.front() == '[' && t.back() == ']' && t.size() >= 2) {
        l.kind = 1;
        l.section = StripBlanks(std::string_view(t).substr(1, t.size() - 2));
        section = static_cast<int>(lines_.size());
      } else if (section >= 0) {
        // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
        auto eq = t.find('=');
        if (eq != std::string::npos) {
          l.kind = 2;
          l.key = StripBlanks(std::string_view(t).substr(0, eq));
          l.value = StripBlanks(std::string_view(t).substr(eq + 1));
          l.owner = section;
        }
      }
    }
    // A key line before the first header, or a line without '=', is stored with kind 0: lookups
    // pass it by, but saving still writes it.
    lines_.push_back(std::move(l));
  }
}

const IniFile::Line* IniFile::Find(std::string_view section, std::string_view key) const {
  // Sections of the same name are one section; the first key occurrence counts.
  for (const auto& l : lines_)
    if (l.kind == 2 && SameTextCI(lines_[l.owner].section, section) && SameTextCI(l.key, key)) return &l;
  return nullptr;
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const { return Find(section, key) != nullptr; }

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const Line* l = Find(section, key);
  // A key present with an empty value gives that empty value, not the default.
  return l ? l->value : std::string(def);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const Line* l = Find(section, key);
  int32_t v;
  if (l && TryTextToInt(l->value, v)) return v;
  return def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Words such as "true" are not integers, so they give the default.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  for (auto& l : lines_) {
    if (l.kind == 2 && SameTextCI(lines_[l.owner].section, section) && SameTextCI(l.key, key)) {
      l.value = std::string(value);
      // The key keeps the file's spelling, but indentation and blanks around '=' are dropped from
      // the rewritten line.
      l.raw = l.key + "=" + l.value;
      return;
    }
  }
  // Append at the end of the first section of that name, or a new section at the end.
  int sec = -1;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == 1 && SameTextCI(lines_[i].section, section)) {
      sec = static_cast<int>(i);
      break;
    }
  Line nl;
  nl.kind = 2;
  nl.key = std::string(key);
  nl.value = std::string(value);
  nl.raw = nl.key + "=" + nl.value;
  if (sec < 0) {
    Line h;
    h.kind = 1;
    h.section = std::string(section);
    h.raw = "[" + h.section + "]";
    lines_.push_back(std::move(h));
    nl.owner = static_cast<int>(lines_.size() - 1);
    lines_.push_back(std::move(nl));
    return;
  }
  size_t pos = sec + 1;
  // The new line goes after the section's last key, ahead of trailing blank or comment lines; with
  // no keys it follows the header.
  size_t lastKey = sec;
  while (pos < lines_.size() && lines_[pos].kind != 1) {
    if (lines_[pos].kind == 2) lastKey = pos;
    ++pos;
  }
  nl.owner = sec;
  // With a header at 0, its key at 1, a blank at 2 and a second header at 3 with its key at 4, the
  // new line lands at 2; the second header moves to 4, and its key, now at 5, gets owner 4.
  lines_.insert(lines_.begin() + lastKey + 1, std::move(nl));
  // Owners after the insertion point moved by one.
  for (size_t i = lastKey + 2; i < lines_.size(); ++i)
    if (lines_[i].kind == 2 && lines_[i].owner > static_cast<int>(lastKey)) lines_[i].owner++;
}

std::string IniFile::ToText() const {
  std::string s;
  for (auto& l : lines_) {
    s += l.raw;
    s += '\n';
  }
  return s;
}

void IniFile::SaveToFile(const std::string& path) const { WriteFileAtomically(path, ToText()); }

}  // namespace platform
