#include "Settings.h"

int logLevelFor(const Settings& settings) {
    // A damaged file may hold any value; only an exact 1 means verbose.
    return settings.loggingEnabled != 0 && settings.verboseLogging == 1 ? 9 : 0;
}
