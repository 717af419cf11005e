#include "GatewayRun.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Console.h"
#include "Gateway.h"
#include "Platform.h"

int runGateway(const obscurion::net::GatewayOptions& options, JobParameters& parameters,
               LogWriter& log) {
    // Set up before the gateway starts, so that a request to end is never missed.
    const int stopRequest = obscurion::platform::terminationOrInterruptDescriptor();
    // A caller that goes away makes a write fail, not the program end.
    std::signal(SIGPIPE, SIG_IGN);
    JobReport report;
    parameters.jobReport = &report;
    // As a folder run makes a missing OUTPUT, whatever config.dat's last
    // single-file choice was: the gateway's outputs always go into a folder.
    std::error_code ignored;
    std::filesystem::create_directories(parameters.outputPath, ignored);
    obscurion::net::Gateway gateway(options, parameters, &log);
    std::string error;
    if (!gateway.start(error)) {
        printError(error);
        log.write("ERR: " + error, 0);
        return 1;
    }
    std::printf("Listening on port %d as %s; SIGTERM or Ctrl-C stops.\n", options.listenPort,
                options.aeTitle.c_str());
    std::fflush(stdout);
    obscurion::platform::waitUntilReadable(stopRequest);
    gateway.stop();
    const obscurion::net::Gateway::Counts counts = gateway.counts();
    const std::string summary = "Gateway stopped: " + std::to_string(counts.received) +
                                " instances received, " + std::to_string(counts.written) +
                                " written, " + std::to_string(counts.failed) + " failed.";
    std::printf("%s\n", summary.c_str());
    log.write(summary, 0);
    return 0;
}
