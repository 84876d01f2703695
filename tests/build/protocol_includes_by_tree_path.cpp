// Written as a file of protocol/ would be: platform/ is found, but not the
// project's tree, so a room above cannot be reached by its path from the top.
#include "platform/display.h"

#include "newslib/extract/extract.h"
