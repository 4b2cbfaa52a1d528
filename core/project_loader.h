// The project file loader.
#pragma once

// Reads OpenF_GPR + "utf8" into the tag table and the configuration records. An error in
// the file's first part reaches the caller; errors further on end loading quietly.
void Open_Gpr_File();
