// Pulls studies from a PACS: C-FIND at study level by Accession Number or
// Patient ID, then C-MOVE of each study found to a destination AE (the
// gateway's own listener), or C-GET on the same association where the PACS
// offers it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Peer.h"

namespace obscurion::net {

enum class QueryKey { accessionNumber, patientId };

// The values of a list file, one a line; blank lines are skipped and the
// spaces around a value dropped. Nothing when the file cannot be read, with
// the system's reason in `error`.
std::optional<std::vector<std::string>> readValueList(const std::filesystem::path& file,
                                                      std::string& error);

struct RetrieveCounts {
    int studiesFound = 0;  // distinct studies the queries matched
    int instancesMoved =
        0;  // sub-operations the PACS completed (C-MOVE) or instances received (C-GET)
    int instancesWarned = 0;  // sub-operations it completed with a warning
    int instancesFailed = 0;  // sub-operations it says failed, and received instances not kept
    int queriesFailed = 0;    // values whose query failed, studies whose retrieval failed
};

class Retriever {
  public:
    Retriever(Peer pacs, std::string callingAeTitle,
              std::function<void(const std::string& line)> log);
    void setTimeout(int seconds) { timeout_ = seconds; }

    // The Study Instance UIDs matching each value, each study once; a value
    // whose query fails is logged and counted in `counts.queriesFailed`.
    std::vector<std::string> findStudies(QueryKey key, const std::vector<std::string>& values,
                                         RetrieveCounts& counts);

    // Whether the PACS accepts study root C-GET; nothing when it cannot be reached.
    std::optional<bool> offersGet();

    // Finds the studies and has the PACS send each to `moveDestination` with C-MOVE.
    RetrieveCounts retrieveByMove(QueryKey key, const std::vector<std::string>& values,
                                  const std::string& moveDestination);

    // Finds the studies and fetches them with C-GET: each instance is written
    // into `folder` under a name of its own, on disk before the PACS is told
    // it is stored, and handed to `received`.
    RetrieveCounts retrieveByGet(QueryKey key, const std::vector<std::string>& values,
                                 const std::filesystem::path& folder,
                                 std::function<void(const std::filesystem::path&)> received = {});

  private:
    std::string pacsText() const;

    Peer pacs_;
    std::string callingAeTitle_;
    std::function<void(const std::string&)> log_;
    int timeout_ = 60;
};

}  // namespace obscurion::net
