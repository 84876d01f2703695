// Written as a file of nzb/ would be: the rooms below are found, commands/
// (the room above every other) must not be.
#include "extract/extract.h"
#include "nzb/nzb_download.h"

#include "commands/commands.h"
