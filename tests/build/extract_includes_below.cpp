// Written as a file of extract/ would be: its own room and those below are
// found (so the failures of the other probes are the order's, not a wrong
// include path).
#include "cache/cache.h"
#include "extract/extract.h"
#include "protocol/protocol.h"
