// Stand-in for the project loader until it is built: no project, no tags.
#include "core/arrays_vars.h"
#include "core/project_loader.h"

void Open_Gpr_File() {
  kolTXT = 0;
  OpenF_GPR += "utf8";
}
