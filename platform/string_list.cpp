/*
 * Splits text into lines, joins lines back, and converts a list to and from its comma form.
 * SplitLines copies the views that SplitLineViews finds, so the line break rules live in one
 * place. CommaTextToList and ListToCommaText are a pair: the writer quotes just what the reader
 * would otherwise split, drop or unquote, so a change to one needs the other.
 */
#include "platform/string_list.h"

namespace platform {

std::vector<std::string_view> SplitLineViews(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(text.substr(start, i - start));
      // CR LF is one break: "a\r\nb" gives "a" and "b", where two breaks would put an empty line
      // between them.
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < n) out.push_back(text.substr(start));
  return out;
}

StringList SplitLines(std::string_view text) {
  const std::vector<std::string_view> views = SplitLineViews(text);
  return StringList(views.begin(), views.end());
}

std::string JoinLines(const StringList& lines, std::string_view eol) {
  size_t total = 0;
  for (auto& l : lines) total += l.size() + eol.size();
  std::string s;
  s.reserve(total);
  for (auto& l : lines) {
    s += l;
    s += eol;
  }
  return s;
}

namespace {
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32; }
inline bool IsStop(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

StringList CommaTextToList(std::string_view s) {
  StringList out;
  // A NUL ends the text, as it ends a C string.
  if (auto z = s.find('\0'); z != std::string_view::npos) s = s.substr(0, z);
  size_t i = 0, n = s.size();
  while (i < n && IsBlank(s[i])) ++i;
  if (i >= n) return out;
  while (true) {
    std::string& item = out.emplace_back();
    if (s[i] == '"') {
      ++i;
      // Quoted text is copied a run at a time: a scheme's drawing line can be megabytes long.
      for (;;) {
        size_t q = s.find('"', i);
        if (q == std::string_view::npos) {
          item.append(s.substr(i));
          i = n;
          break;
        }
        item.append(s.substr(i, q - i));
        // A doubled quote stands for one and the item goes on: "a""b" copies a, adds one quote,
        // then copies b.
        if (q + 1 < n && s[q + 1] == '"') {
          item += '"';
          i = q + 2;
          continue;
        }
        i = q + 1;
        break;
      }
    } else {
      size_t b = i;
      while (i < n && s[i] != ',' && !IsStop(s[i])) ++i;
      item.assign(s.substr(b, i - b));
    }
    while (i < n && IsBlank(s[i])) ++i;
    // The comma is optional here, so blanks alone also part items: a b gives two items, as a,b
    // does.
    if (i < n && s[i] == ',') {
      ++i;
      if (i >= n) {
        out.emplace_back();
        return out;
      }
      while (i < n && IsBlank(s[i])) ++i;
    }
    if (i >= n) return out;
  }
}

std::string ListToCommaText(const StringList& items) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    const std::string& it = items[k];
    // A lone empty item must be written as "", since an empty text reads back as no items. A quote
    // inside an item, as in a"b, needs no quoting because the reader looks for one only at the
    // start.
    bool quote = it.empty() || it[0] == '"';
    for (char c : it)
      if (c == ',' || IsStop(c)) quote = true;
    if (!quote) {
      out += it;
      continue;
    }
    out += '"';
    for (char c : it) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace platform
