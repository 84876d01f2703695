// Written as a file of protocol/ would be: its own room's header is found,
// one of extract/ (a room above) must not be.
#include "protocol/protocol.h"

#include "extract/extract.h"
