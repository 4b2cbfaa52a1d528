/*
 * Maps each kind of layout line to a fixed word for people, through a switch without a default.
 * The words are string literals, so a caller never frees them.
 */
#include "core/file_layout.h"

namespace layout {

const char* KindName(LayoutLine::Kind kind) {
  switch (kind) {
    case LayoutLine::Kind::kSection: return "section";
    case LayoutLine::Kind::kInteger: return "integer";
    case LayoutLine::Kind::kFlag: return "flag";
    case LayoutLine::Kind::kReal: return "real";
    case LayoutLine::Kind::kText: return "text";
    case LayoutLine::Kind::kList: return "list";
    case LayoutLine::Kind::kCount: return "count";
    case LayoutLine::Kind::kNumbers: return "number line";
    case LayoutLine::Kind::kCells: return "cells";
    case LayoutLine::Kind::kEntries: return "entries";
    case LayoutLine::Kind::kEach: return "each";
    case LayoutLine::Kind::kWhen: return "when";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "";
}

}  // namespace layout
