#include "GatewayRun.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Console.h"
#include "ForwardQueue.h"
#include "Gateway.h"
#include "Platform.h"
#include "Retriever.h"

namespace {

using namespace obscurion::net;

// Whether a request to end has come, waiting for it at most `wait`.
bool stopRequested(int descriptor, std::chrono::milliseconds wait) {
    return obscurion::platform::readableWithin(descriptor, static_cast<int>(wait.count()));
}

// The values of the pull's list file; nothing (with the message said) when
// it cannot be read or holds no value.
std::optional<std::vector<std::string>> pullValues(const GatewayOptions& options) {
    const std::string& file =
        options.accessionList.empty() ? options.patientIdList : options.accessionList;
    std::string error;
    std::optional<std::vector<std::string>> values = readValueList(file, error);
    if (!values) {
        printError("Can't read the list '" + file + "': " + error);
    } else if (values->empty()) {
        printError("The list '" + file + "' holds no value.");
        values.reset();
    }
    return values;
}

}  // namespace

int runGateway(const GatewayOptions& options, JobParameters& parameters, LogWriter& log) {
    // Set up before the gateway starts, so that a request to end is never missed.
    const int stopRequest = obscurion::platform::terminationOrInterruptDescriptor();
    // A caller that goes away makes a write fail, not the program end.
    std::signal(SIGPIPE, SIG_IGN);
    const auto logLine = [&log](const std::string& line) { log.write(line, 0); };

    std::optional<Peer> destination;
    std::optional<Peer> pacs;
    if (!options.forward.empty()) destination = parsePeer(options.forward);
    if (!options.retrieve.empty()) pacs = parsePeer(options.retrieve);
    std::optional<std::vector<std::string>> values;
    if (pacs) {
        values = pullValues(options);
        if (!values) return 2;
    }

    JobReport report;
    parameters.jobReport = &report;
    // As a folder run makes a missing OUTPUT, whatever config.dat's last
    // single-file choice was: the gateway's outputs always go into a folder.
    std::error_code ignored;
    std::filesystem::create_directories(parameters.outputPath, ignored);
    Gateway gateway(options, parameters, &log);
    // Each output placed is queued, on disk, before its spool copy goes; the
    // queue sends on a thread of its own and resumes what a killed run left.
    std::unique_ptr<ForwardQueue> forward;
    if (destination) {
        forward = std::make_unique<ForwardQueue>(forwardFolderFor(parameters.outputPath),
                                                 *destination, options.aeTitle, logLine);
        gateway.setOnPlaced([queue = forward.get()](const std::filesystem::path& output) {
            return queue->enqueue(output);
        });
        forward->start();
    }
    std::string error;
    if (!gateway.start(error)) {
        printError(error);
        log.write("ERR: " + error, 0);
        return 1;
    }
    std::printf("Listening on port %d as %s; SIGTERM or Ctrl-C stops.\n", options.listenPort,
                options.aeTitle.c_str());
    std::fflush(stdout);

    if (!pacs) {
        obscurion::platform::waitUntilReadable(stopRequest);
        gateway.stop();
        if (forward) forward->stopAndWait();
        const Gateway::Counts counts = gateway.counts();
        std::string summary = "Gateway stopped: " + std::to_string(counts.received) +
                              " instances received, " + std::to_string(counts.written) +
                              " written, " + std::to_string(counts.failed) + " failed";
        if (forward)
            summary += ", " + std::to_string(forward->pending()) + " waiting to be forwarded";
        summary += ".";
        std::printf("%s\n", summary.c_str());
        log.write(summary, 0);
        return 0;
    }

    // A pull: the PACS moves each study found to this listener; the run ends
    // once every instance received is treated and, when forwarding, sent on
    // (or a request to end comes first: what is left waits on disk).
    Retriever retriever(*pacs, options.aeTitle, logLine);
    const QueryKey key =
        options.accessionList.empty() ? QueryKey::patientId : QueryKey::accessionNumber;
    const RetrieveCounts pulled = retriever.retrieveByMove(key, *values, options.aeTitle);
    bool stopped = false;
    while (!gateway.idle() &&
           !(stopped = stopRequested(stopRequest, std::chrono::milliseconds(100)))) {
    }
    while (!stopped && forward && forward->pending() > 0 &&
           !(stopped = stopRequested(stopRequest, std::chrono::milliseconds(100)))) {
    }
    gateway.stop();
    if (forward) forward->stopAndWait();
    const Gateway::Counts counts = gateway.counts();
    std::string summary =
        "Pull from " + options.retrieve + ": " + std::to_string(pulled.studiesFound) +
        " studies found, " + std::to_string(pulled.instancesMoved) + " instances moved, " +
        std::to_string(counts.received) + " received, " + std::to_string(counts.written) +
        " written, " + std::to_string(counts.failed + pulled.instancesFailed) + " failed";
    if (forward) summary += ", " + std::to_string(forward->pending()) + " waiting to be forwarded";
    summary += ".";
    std::printf("%s\n", summary.c_str());
    log.write(summary, 0);
    const bool whole = pulled.queriesFailed == 0 && pulled.instancesFailed == 0 &&
                       counts.failed == 0 && !stopped && counts.written == counts.received;
    return whole ? 0 : 1;
}
