// The configuration files' page (docs/project-files.md) as the layouts give it: the page keeps
// its prose, and between each pair of marker lines stands the list a layout's description
// renders to. The test holds the page to it; nothing in the daemon needs it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/file_layout.h"

namespace layoutdocs {

// The lines of a layout as a Markdown list, sections as headings.
std::string RenderLayout(const std::vector<layout::LayoutLine>& lines);

// What a described layout leaves unsaid: one text per line without a name or a description.
std::vector<std::string> Undescribed(const std::vector<layout::LayoutLine>& lines);

// The marker lines around the list of layout `name` on the page.
std::string BeginMarker(std::string_view name);
std::string EndMarker(std::string_view name);

// `page` with the list between the markers of `name` replaced by `rendered`; false when the
// page lacks the markers (in their order).
bool ReplaceBlock(std::string& page, std::string_view name, const std::string& rendered);

}  // namespace layoutdocs
