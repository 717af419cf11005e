// The command line of obscurion-cli: INPUT, OUTPUT and the options that
// override the defaults of config.dat and obscurion.conf.
#pragma once

#include "GatewayOptions.h"
#include "JobTypes.h"
#include "ProgramFiles.h"

// What the command line asks for besides the job's values.
struct CommandLine {
    int exitCode = -1;  // 0 or more: end the program with this code at once
    int logLevel = 0;
    bool verbose = false;
    bool countWrites = false;
    // With --listen, the network gateway's options; its port is 0 otherwise.
    obscurion::net::GatewayOptions gateway = {};
};

// Fills `parameters` from the defaults (the files' config.dat and
// obscurion.conf unless --no-config) and the options given; the key file
// is left as it is unless --key names one. Prints help or
// the reason of a usage error itself.
CommandLine parseCommandLine(int argc, char** argv, const ProgramFiles& files,
                             JobParameters& parameters);
