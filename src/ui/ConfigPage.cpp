// The page interface has no code of its own; this unit gives its meta-object
// (signals and qobject_cast of the pages) a home.
#include "ui/ConfigPage.h"
