// Mimic preparation: ties each scheme's SVG drawing to the tag table once after loading.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/project_records.h"
#include "web/schemes.h"

namespace web {

// The tag fields the preparation reads, copied before it starts (the start sequence may fill
// empty display names meanwhile; the display name stays the same either way).
struct TSvgTag {
  std::string perem;
  std::string display;  // Rus_name, or perem when that is empty
  int32_t Upravlenie = 0;
};

struct TSvgLinkTarget {
  std::string Name_sh, comment;
};

// Finds, for a position in a text, every tag name that ends there. Built once over all names.
class TSvgTagIndex {
 public:
  explicit TSvgTagIndex(const std::vector<TSvgTag>& tags);  // tags[1..n]
  // Calls fn(nameId, start) for every name that occupies text[start, end); the empty name
  // (when a tag has it) first, with start == end.
  template <class F>
  void EndingAt(std::string_view text, size_t end, F&& fn) const;
  const std::vector<int32_t>& TagsOf(int32_t nameId) const { return tagsOfName_[static_cast<size_t>(nameId)]; }
  int32_t EmptyNameId() const { return emptyId_; }

 private:
  int32_t Child(int32_t node, unsigned char c) const;
  std::unordered_map<uint64_t, int32_t> edges_;  // (node << 8 | byte) -> node
  std::vector<int32_t> terminal_;                // node -> nameId or -1
  std::vector<std::vector<int32_t>> tagsOfName_;  // nameId -> tag indexes in table order
  int32_t emptyId_ = -1;
};

template <class F>
void TSvgTagIndex::EndingAt(std::string_view text, size_t end, F&& fn) const {
  if (emptyId_ >= 0) fn(emptyId_, end);
  int32_t node = 0;
  for (size_t k = end; k > 0; --k) {
    node = Child(node, static_cast<unsigned char>(text[k - 1]));
    if (node < 0) return;
    if (terminal_[static_cast<size_t>(node)] >= 0) fn(terminal_[static_cast<size_t>(node)], k - 1);
  }
}

// Everything the preparation reads besides the scheme itself.
struct TSvgContext {
  std::vector<TSvgTag> tags;  // 1..n; entry 0 unused
  std::vector<TSvgLinkTarget> schemes;  // in table order
  std::vector<TSvgLinkTarget> extras;   // extra pages, in table order
  std::unique_ptr<TSvgTagIndex> index;  // built by BuildIndex
  void BuildIndex() { index = std::make_unique<TSvgTagIndex>(tags); }
};

// Patterns a tag name forms in a drawing line.
enum : uint8_t { kOn = 1, kOff = 2, kPlain = 4, kText = 8 };
struct LineMatch {
  int32_t tag;
  uint8_t flags;  // kOn: id="name_on"; kOff: id="name_off"; kPlain: id="name"; kText: name}}
};
// The tags whose patterns occur in the line, in table order.
void Scan_tag_patterns(const std::string& line, const TSvgContext& ctx, std::vector<LineMatch>& out);
// The tags whose names occur anywhere in the text, in table order (an empty name occurs nowhere).
std::vector<int32_t> Tags_in_text(const std::string& text, const TSvgContext& ctx);

// Copies the tag, scheme and extra-page fields from the global tables.
std::shared_ptr<TSvgContext> Snapshot_svg_context();

// Prepares one scheme (both passes) from its loaded state.
TPreparedScheme Prepare_scheme(const TList_schemes& scheme, const TSvgContext& ctx);

// Prepares every scheme and publishes each one whole; `stop` is asked between schemes.
void Prepare_all_schemes(const TSvgContext& ctx, const std::function<bool()>& stop = {});

}  // namespace web

// The handlers that scheme links and popups get; name and title go in escaped for their place.
std::string Replace_perehod_sheme(const std::string& name, const std::string& title, const std::string& line);
std::string Replace_show_popup(const std::string& name, const std::string& title, const std::string& line);
// Prepares every scheme of the loaded project (on the calling thread).
void Prepare_SVG();
