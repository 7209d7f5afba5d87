/* The shared library is assembled from the subsystem archives; this unit only
 * proves that the public header stands on its own as C99. */
#include "ostrel.h"
