// Written as a file of cache/ would be: the rooms below are found, nzb/ (a
// room above) must not be.
#include "cache/cache.h"
#include "protocol/protocol.h"

#include "nzb/nzb.h"
