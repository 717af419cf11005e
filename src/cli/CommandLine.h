// The command line of obscurion-cli: INPUT, OUTPUT and the options that
// override the defaults of config.dat and obscurion.conf.
#pragma once

#include "JobTypes.h"

// What the command line asks for besides the job's values.
struct CommandLine {
    int exitCode = -1;  // 0 or more: end the program with this code at once
    int logLevel = 0;
    bool verbose = false;
};

// Fills `parameters` from the defaults (config.dat unless --no-config) and
// the options given. Prints help or the reason of a usage error itself.
CommandLine parseCommandLine(int argc, char** argv, JobParameters& parameters);
