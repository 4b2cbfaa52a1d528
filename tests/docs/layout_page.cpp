/*
 * Turns the line descriptions of a file layout into Markdown and puts the result into a page
 * between two marker comments. RenderLayout makes a heading of a section and nested list items of
 * the other lines, with Item wording them. Undescribed lists the lines that lack a text the
 * rendering would print. ReplaceBlock keeps the markers, so the same page can be filled again.
 */
#include "tests/docs/layout_page.h"

namespace layoutdocs {

namespace {

using Kind = layout::LayoutLine::Kind;

// Markdown would take these as markup; the descriptions mean them as they are.
std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash is in the set too, so one already in the text stays visible: a_b becomes a\_b,
    // and a\b becomes a\\b.
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '<' || c == '>' || c == '[' || c == ']' || c == '|')
      out += '\\';
    out += c;
  }
  return out;
}

// The kinds left out only give structure: headings, repeats and conditions. All others stand for a
// value in the file and need a description.
bool IsValueLine(Kind k) {
  return k != Kind::kSection && k != Kind::kEntries && k != Kind::kEach && k != Kind::kWhen;
}

std::string Item(const layout::LayoutLine& l) {
  switch (l.kind) {
    case Kind::kEntries: return "for each " + Escaped(l.name) + " of the count above:";
    case Kind::kEach:
      // A repeat above 0 is a fixed number of times; otherwise the number comes from the table the
      // name refers to.
      if (l.repeat > 0) return std::to_string(l.repeat) + " times, one " + Escaped(l.name) + " each:";
      return "for each " + Escaped(l.name) + ", in the order of its table:";
    case Kind::kWhen: return "only " + Escaped(l.about) + ":";
    default: break;
  }
  // The name is not escaped here because Markdown shows backslashes inside backticks as they are.
  std::string s = "`" + l.name + "` (" + layout::KindName(l.kind);
  if (!l.unit.empty()) s += ", " + Escaped(l.unit);
  s += "): " + Escaped(l.about);
  // The label is added only where it differs from the name, so the same word is not printed twice.
  if (!l.label.empty() && l.label != l.name) s += " (messages call it \"" + Escaped(l.label) + "\")";
  return s;
}

}  // namespace

std::string RenderLayout(const std::vector<layout::LayoutLine>& lines) {
  std::string out;
  int base = 0;  // the depth of the section the lines stand in
  for (const auto& l : lines) {
    if (l.kind == Kind::kSection) {
      base = l.depth;
      out += "\n### " + Escaped(l.name) + ": " + Escaped(l.about) + "\n\n";
      continue;
    }
    // Depth counts from the section, two blanks a level: a line of depth 3 in a section of depth 1
    // is indented by four. A line above its section's depth gets 0, as a negative number would
    // become a huge size_t in the cast.
    const int indent = l.depth > base ? l.depth - base : 0;
    out += std::string(static_cast<size_t>(indent) * 2, ' ') + "- " + Item(l) + "\n";
  }
  return out + "\n";
}

std::vector<std::string> Undescribed(const std::vector<layout::LayoutLine>& lines) {
  std::vector<std::string> missing;
  for (const auto& l : lines) {
    // The needs follow what Item prints: a condition shows only its description, the two repeat
    // kinds only their name, and sections and values show both.
    const bool needsName = l.kind != Kind::kWhen;
    const bool needsAbout = IsValueLine(l.kind) || l.kind == Kind::kSection || l.kind == Kind::kWhen;
    if ((needsName && l.name.empty()) || (needsAbout && l.about.empty()))
      missing.push_back(std::string(layout::KindName(l.kind)) + " \"" + l.name + "\"");
  }
  return missing;
}

std::string BeginMarker(std::string_view name) {
  return "<!-- generated from the layout of " + std::string(name) + " -->";
}
std::string EndMarker(std::string_view name) { return "<!-- end of " + std::string(name) + " -->"; }

// The begin marker must be followed directly by a line feed, which stays in the page. The end
// marker is searched only after it, so an earlier one cannot match. If either is not found, the
// page is left unchanged and the result is false.
bool ReplaceBlock(std::string& page, std::string_view name, const std::string& rendered) {
  const std::string begin = BeginMarker(name) + "\n";
  const std::string end = EndMarker(name);
  const size_t b = page.find(begin);
  if (b == std::string::npos) return false;
  const size_t from = b + begin.size();
  const size_t e = page.find(end, from);
  if (e == std::string::npos) return false;
  page.replace(from, e - from, rendered);
  return true;
}

}  // namespace layoutdocs
