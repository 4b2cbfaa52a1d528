#include "core/project_layout.h"

#include "core/project_loader_internal.h"

namespace gpr {

std::vector<layout::LayoutLine> DescribeProjectLayout() {
  layout::Describer d;
  Globals g;
  ProjectLayout(d, g);
  return d.Take();
}

}  // namespace gpr
