// The key files mdtop uses when neither the configuration nor an option names one: the
// publisher's own defaults.
#pragma once

#include "mdfeed/mdshm.h"

#define MDTOP_DEFAULT_TABLE_KEY MDSHM_DEFAULT_TABLE_KEY_FILE
#define MDTOP_DEFAULT_RING_KEY MDSHM_DEFAULT_RING_KEY_FILE
/* Empty: the companion's key derives from the table key file. */
#define MDTOP_DEFAULT_COMPANION_KEY ""
