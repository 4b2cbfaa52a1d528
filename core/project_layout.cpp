/*
 * Runs ProjectLayout with a describing visitor over the live tables and returns the lines it
 * gathered.
 */
#include "core/project_layout.h"

#include "core/project_loader_internal.h"

namespace gpr {

std::vector<layout::LayoutLine> DescribeProjectLayout() {
  layout::Describer d;
  Binding b(LiveTables());
  ProjectLayout(d, b);
  return d.Take();
}

}  // namespace gpr
