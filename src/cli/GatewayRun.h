// obscurion-cli --listen: runs the network gateway with the run's settings
// until the program is asked to end (SIGTERM, SIGHUP, Ctrl-C).
#pragma once

#include "GatewayOptions.h"
#include "JobTypes.h"
#include "LogWriter.h"

// Answers the exit code: 0 once stopped as asked, 1 when it cannot start.
int runGateway(const obscurion::net::GatewayOptions& options, JobParameters& parameters,
               LogWriter& log);
