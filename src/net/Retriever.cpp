/*
 * Pulls studies from a PACS with DCMTK. A list of accession numbers or patient IDs is first turned
 * into Study Instance UIDs by C-FIND; each study is then asked for by C-MOVE, which sends it to a
 * named destination, or by C-GET, which brings it back on the same association into a folder. The
 * query and the retrieval use separate associations. A value or study that fails is counted and
 * logged and the next one is tried, while a broken association makes those left count as failed.
 * One RetrieveCounts collects the results of both steps.
 */
#include "Retriever.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scu.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "Platform.h"
#include "PrivateFile.h"
#include "StoreSender.h"

namespace obscurion::net {

namespace fs = std::filesystem;

namespace {

// Only these two transfer syntaxes are proposed, for the queries as well as for the instances that
// arrive by C-GET, so what is received comes uncompressed.
OFList<OFString> uncompressed() {
    OFList<OFString> syntaxes;
    syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
    syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
    return syntaxes;
}

// Both codes mean that more answers follow. Any other status marks the final answer, which is how
// the loops over the responses tell it from the rest.
bool isPending(Uint16 status) { return status == 0xFF00 || status == 0xFF01; }

std::string hex(Uint16 status) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", status);
    return std::string("0x") + text;
}

// Opens the association and finds the context accepted for `sopClass`; 0
// when either fails, with the association's failure in `condition`.
T_ASC_PresentationContextID openContext(DcmSCU& scu, const char* sopClass, OFCondition& condition) {
    // The presentation contexts must be added to the SCU before this call, because the negotiation
    // is what proposes them. Valid context IDs are odd numbers from 1 to 255, which leaves 0 free
    // to mean none. A result of 0 with a good condition is an association that was accepted
    // without this SOP class.
    condition = scu.initNetwork();
    if (condition.good()) condition = scu.negotiateAssociation();
    return condition.good() ? scu.findAnyPresentationContextID(sopClass, "") : 0;
}

// The same, telling `log` why there is no `purpose` association (e.g. "query")
// offering the study root `service` (e.g. "C-FIND") with `pacs`.
T_ASC_PresentationContextID openContext(DcmSCU& scu, const char* sopClass, const char* purpose,
                                        const char* service, const std::string& pacs,
                                        const std::function<void(const std::string&)>& log) {
    OFCondition condition;
    const T_ASC_PresentationContextID context = openContext(scu, sopClass, condition);
    // The condition separates the two causes: a bad one means that there is no association at all,
    // a good one that the peer took the association but not the service.
    if (context == 0 && log) {
        log(std::string("ERR: no ") + purpose + " association with " + pacs + ": " +
            (condition.bad() ? condition.text()
                             : std::string("study root ") + service + " not accepted"));
    }
    return context;
}

// The final answer to a C-MOVE or C-GET: its status and sub-operation counts.
struct FinalResponse {
    // Stays 0xFFFF until a final answer is read. That value is neither success nor 0xB000, so a
    // retrieval without a final answer is taken as failed.
    Uint16 status = 0xFFFF;
    int completed = 0;
    int failed = 0;
    int warned = 0;
};

// Reads the final answer among `responses`, and frees them all.
FinalResponse finalResponse(OFList<RetrieveResponse*>& responses) {
    FinalResponse final;
    for (RetrieveResponse* response : responses) {
        // The sub-operation counts in the final answer cover the whole retrieval, so they are
        // assigned rather than added up over the pending answers.
        if (!isPending(response->m_status)) {
            final.status = response->m_status;
            final.completed = static_cast<int>(response->m_numberOfCompletedSubops);
            final.failed = static_cast<int>(response->m_numberOfFailedSubops);
            final.warned = static_cast<int>(response->m_numberOfWarningSubops);
        }
        delete response;
    }
    responses.clear();
    return final;
}

// Whether a retrieval failed: no answer, or a status neither success nor
// "sub-operations complete, one or more failures or warnings".
bool retrievalFailed(const OFCondition& condition, Uint16 status) {
    // A study of 100 instances of which 2 failed may end with 0xB000: it is not a failed query,
    // and the 2 show up in instancesFailed instead.
    return condition.bad() || (status != 0 && status != 0xB000);
}

// A study asked for by its Study Instance UID.
DcmDataset studyKeys(const std::string& studyUid) {
    DcmDataset keys;
    keys.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
    keys.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
    return keys;
}

// Asks for each study in turn with `retrieve(study, keys)` on the open
// association, then releases it. A study left when the association broke
// off is a failed query.
template <typename Retrieve>
void eachStudy(DcmSCU& scu, const std::vector<std::string>& studies, RetrieveCounts& counts,
               Retrieve retrieve) {
    for (const std::string& study : studies) {
        // Tested before each study, because the one before may have ended the association. If it
        // breaks during the second of five studies, the last three are counted here, and the
        // second is left to its own callback.
        if (!scu.isConnected()) {
            ++counts.queriesFailed;
            continue;
        }
        DcmDataset keys = studyKeys(study);
        retrieve(study, keys);
    }
    if (scu.isConnected()) scu.releaseAssociation();
}

// The C-GET side of the association: each instance the PACS sends is
// written under a temporary name, synced, and only then named and
// acknowledged.
class GetScu : public DcmSCU {
  public:
    GetScu(fs::path folder, std::function<void(const fs::path&)> received,
           std::function<void(const std::string&)> log)
        : folder_(std::move(folder)), received_(std::move(received)), log_(std::move(log)) {}

    // Runs on over all studies of the association; retrieveByGet compares it before and after each
    // request to get the number for one study.
    int kept = 0;
    int notKept = 0;

  protected:
    // DCMTK calls this from within sendCGETRequest for an incoming instance, and `status` is what
    // the PACS is answered. A refused instance still returns EC_Normal, so that one bad instance
    // does not end the session and the rest of the study can follow.
    OFCondition handleSTORERequest(const T_ASC_PresentationContextID, DcmDataset* incoming, OFBool&,
                                   Uint16& status) override {
        DcmFileFormat format(incoming, OFFalse);  // takes the data set over
        OFString uid;
        format.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid);
        const std::string name = uid.c_str();
        // The UID becomes the file name, so only digits and dots are accepted. A value such as
        // "1.2/3" would name a path in another folder, and is refused before a file is opened.
        if (name.empty() || name.find_first_not_of("0123456789.") != std::string::npos) {
            ++notKept;
            status = STATUS_STORE_Error_DataSetDoesNotMatchSOPClass;
            if (log_)
                log_("ERR: an instance received without a valid SOP Instance UID was refused");
            return EC_Normal;
        }
        std::string temporary;
        // The temporary file is created in the target folder itself, so that the later rename
        // stays within one file system. Its stream is closed straight away because saveFile opens
        // the file again by name.
        std::FILE* file = obscurion::platform::openUniqueFile(folder_.string(), temporary);
        bool ok = file != nullptr;
        int cause = errno;
        if (file) std::fclose(file);
        if (ok) ok = format.saveFile(temporary.c_str()).good();
        if (ok) {
            // saveFile leaves no stream to sync, so the file is reopened just for that. It must
            // happen before the rename: otherwise a crash could leave the final name on a file
            // whose contents had not reached the disk.
            std::FILE* written = std::fopen(temporary.c_str(), "r");
            ok = written && obscurion::platform::syncFile(written);
            cause = errno;
            if (written) std::fclose(written);
        }
        const fs::path target = folder_ / (name + ".dcm");
        std::error_code error;
        if (ok) {
            // The rename replaces a file already there for the same UID, so an instance received
            // twice leaves one file. The folder is synced afterwards because the new name is an
            // entry of the folder, which syncing the file alone need not make durable.
            fs::rename(temporary, target, error);
            ok = !error && obscurion::platform::syncFolder(folder_.string());
            if (error) cause = error.value();
        }
        if (!ok) {
            if (!temporary.empty()) fs::remove(temporary, error);
            ++notKept;
            // To the PACS a refused store is a failed sub-operation, so it comes back in the
            // failed count of the final answer and from there reaches instancesFailed.
            status = STATUS_STORE_Refused_OutOfResources;
            if (log_) {
                log_("ERR: the instance " + name + " cannot be written into " + folder_.string() +
                     ": " + std::strerror(cause ? cause : EIO));
            }
            return EC_Normal;
        }
        ++kept;
        status = STATUS_Success;
        // Runs on the thread that called retrieveByGet, before the PACS gets its answer, so a slow
        // callback holds up the retrieval. The file already has its final name and is synced by
        // then.
        if (received_) received_(target);
        return EC_Normal;
    }

  private:
    fs::path folder_;
    std::function<void(const fs::path&)> received_;
    std::function<void(const std::string&)> log_;
};

}  // namespace

// Gives one value per line that is not blank, in file order and with repeats kept. Blanks and a
// carriage return are cut from the ends but not from the middle: "  A 12 \r" gives "A 12". An
// empty file is an empty list, not an error; nothing is returned only when opening or reading
// fails.
std::optional<std::vector<std::string>> readValueList(const fs::path& file, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = std::strerror(errno ? errno : ENOENT);
        return std::nullopt;
    }
    std::vector<std::string> values;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // A list saved by a Windows editor may start with a byte order mark.
        if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        first = false;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(" \t\r");
        values.push_back(line.substr(first, last - first + 1));
    }
    // The loop ends in the same way at the end of the file and on a read error. Without this test,
    // a list cut short by an error would pass as complete.
    if (in.bad()) {
        error = std::strerror(errno ? errno : EIO);
        return std::nullopt;
    }
    return values;
}

Retriever::Retriever(Peer pacs, std::string callingAeTitle,
                     std::function<void(const std::string& line)> log)
    : pacs_(std::move(pacs)), callingAeTitle_(std::move(callingAeTitle)), log_(std::move(log)) {
    quietNetworkLog();
}

// Only negotiates an association and sends no request. There are three answers: true or false when
// the PACS settled the question, and nothing when the association failed for another reason, such
// as an unreachable host. The refusal of all contexts has to be tested before the general failure,
// because it is a bad condition too.
std::optional<bool> Retriever::offersGet() {
    DcmSCU scu;
    configureScu(scu, pacs_, callingAeTitle_, timeout_);
    scu.addPresentationContext(UID_GETStudyRootQueryRetrieveInformationModel, uncompressed());
    OFCondition condition;
    const bool offered =
        openContext(scu, UID_GETStudyRootQueryRetrieveInformationModel, condition) != 0;
    // A PACS that accepts none of the contexts refuses the association itself.
    if (condition == NET_EC_NoAcceptablePresentationContexts) return false;
    if (condition.bad()) return std::nullopt;
    scu.releaseAssociation();
    return offered;
}

std::string Retriever::pacsText() const {
    return pacs_.aeTitle + "@" + pacs_.host + ":" + std::to_string(pacs_.port);
}

// Returns each study once, in the order first found, even when several values match it. If the
// first value finds X and Y and the second finds Y, the log tells of 2 studies and then 1, while
// the list is X, Y and studiesFound is 2.
std::vector<std::string> Retriever::findStudies(QueryKey key,
                                                const std::vector<std::string>& values,
                                                RetrieveCounts& counts) {
    std::vector<std::string> studies;
    if (values.empty()) return studies;
    std::set<std::string> seen;
    DcmSCU scu;
    configureScu(scu, pacs_, callingAeTitle_, timeout_);
    scu.addPresentationContext(UID_FINDStudyRootQueryRetrieveInformationModel, uncompressed());
    const T_ASC_PresentationContextID context = openContext(
        scu, UID_FINDStudyRootQueryRetrieveInformationModel, "query", "C-FIND", pacsText(), log_);
    if (context == 0) {
        // No value could be asked, so each of them counts as a failed query.
        counts.queriesFailed += static_cast<int>(values.size());
        return studies;
    }
    const DcmTagKey tag = key == QueryKey::accessionNumber ? DCM_AccessionNumber : DCM_PatientID;
    const char* keyName = key == QueryKey::accessionNumber ? "accession number" : "patient ID";
    for (std::size_t index = 0; index < values.size(); ++index) {
        const std::string& value = values[index];
        // With 5 values and an association lost during index 2, the loss is seen at index 3, and 5
        // - 3 = 2 values are added as not asked. Index 2 itself is left to the check of its own
        // request.
        if (!scu.isConnected()) {
            // The association broke off: the values left are not queried.
            counts.queriesFailed += static_cast<int>(values.size() - index);
            break;
        }
        // A backslash would make it several values, '*' and '?' a pattern:
        // a list names studies, it does not search for them.
        if (value.find_first_of("\\*?") != std::string::npos) {
            ++counts.queriesFailed;
            if (log_)
                log_("ERR: the " + std::string(keyName) + " " + value + " is not a single value");
            continue;
        }
        DcmDataset keys;
        keys.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
        keys.putAndInsertString(tag, value.c_str());
        // An empty value matches every study and asks the PACS to fill in the UID in its answers;
        // without this key the UID need not be returned.
        keys.putAndInsertString(DCM_StudyInstanceUID, "");
        OFList<QRResponse*> responses;
        const OFCondition condition = scu.sendFINDRequest(context, &keys, &responses);
        int matched = 0;
        // Stays 0 when no final answer arrives; the failure then has to show in `condition`, which
        // is why both are tested below.
        Uint16 finalStatus = 0;
        for (QRResponse* response : responses) {
            if (isPending(response->m_status) && response->m_dataset) {
                OFString uid;
                response->m_dataset->findAndGetOFString(DCM_StudyInstanceUID, uid);
                if (!uid.empty()) {
                    ++matched;
                    if (seen.insert(uid.c_str()).second) studies.push_back(uid.c_str());
                }
            } else if (!isPending(response->m_status)) {
                finalStatus = response->m_status;
            }
            delete response;
        }
        // Studies named in answers that came before the failure stay in the list and are still
        // retrieved, although the value counts as failed. A value that matches nothing is no
        // failure: it is logged as finding 0 studies.
        if (condition.bad() || finalStatus != 0) {
            ++counts.queriesFailed;
            if (log_) {
                log_("ERR: the query of " + std::string(keyName) + " " + value + " at " +
                     pacsText() + " failed: " +
                     (condition.bad() ? condition.text() : "status " + hex(finalStatus)));
            }
            continue;
        }
        if (log_) {
            log_("Query of " + std::string(keyName) + " " + value + " at " + pacsText() +
                 " found " + std::to_string(matched) + (matched == 1 ? " study" : " studies"));
        }
    }
    if (scu.isConnected()) scu.releaseAssociation();
    counts.studiesFound = static_cast<int>(studies.size());
    return studies;
}

// The PACS sends the instances over an association of its own to `moveDestination`, an AE title
// that it must be able to resolve to an address. Nothing is received here, so the instance counts
// are those the PACS reports.
RetrieveCounts Retriever::retrieveByMove(QueryKey key, const std::vector<std::string>& values,
                                         const std::string& moveDestination) {
    RetrieveCounts counts;
    const std::vector<std::string> studies = findStudies(key, values, counts);
    if (studies.empty()) return counts;
    DcmSCU scu;
    configureScu(scu, pacs_, callingAeTitle_, timeout_);
    scu.addPresentationContext(UID_MOVEStudyRootQueryRetrieveInformationModel, uncompressed());
    const T_ASC_PresentationContextID context =
        openContext(scu, UID_MOVEStudyRootQueryRetrieveInformationModel, "retrieval", "C-MOVE",
                    pacsText(), log_);
    if (context == 0) {
        // queriesFailed counts values in the query step but studies in the retrieval: one value
        // refused and 7 studies found that cannot be retrieved give 1 + 7 = 8.
        counts.queriesFailed += static_cast<int>(studies.size());
        return counts;
    }
    eachStudy(scu, studies, counts, [&](const std::string& study, DcmDataset& keys) {
        OFList<RetrieveResponse*> responses;
        const OFCondition condition =
            scu.sendMOVERequest(context, moveDestination.c_str(), &keys, &responses);
        // The names bind by position, so they must keep the order of FinalResponse's members. The
        // counts are added before the failure is tested, so that instances moved by a retrieval
        // that then failed still count.
        const auto [status, completed, failed, warned] = finalResponse(responses);
        counts.instancesMoved += completed;
        counts.instancesFailed += failed;
        counts.instancesWarned += warned;
        if (retrievalFailed(condition, status)) {
            ++counts.queriesFailed;
            if (log_) {
                log_("ERR: the retrieval of study " + study + " from " + pacsText() + " to " +
                     moveDestination +
                     " failed: " + (condition.bad() ? condition.text() : "status " + hex(status)));
            }
            return;
        }
        if (log_) {
            log_("Retrieval of study " + study + " from " + pacsText() + " to " + moveDestination +
                 " ended: " + std::to_string(completed) + " instances moved, " +
                 std::to_string(failed) + " failed");
        }
    });
    return counts;
}

RetrieveCounts Retriever::retrieveByGet(QueryKey key, const std::vector<std::string>& values,
                                        const fs::path& folder,
                                        std::function<void(const fs::path&)> received) {
    RetrieveCounts counts;
    const std::vector<std::string> studies = findStudies(key, values, counts);
    if (studies.empty()) return counts;
    GetScu scu(folder, std::move(received), log_);
    configureScu(scu, pacs_, callingAeTitle_, timeout_);
    scu.addPresentationContext(UID_GETStudyRootQueryRetrieveInformationModel, uncompressed());
    // The PACS sends on this association: it takes the storage role's side
    // of a context per SOP class. 127 contexts are left beside the query's.
    OFList<OFString> storageSyntaxes = uncompressed();
    // Context IDs are the odd numbers from 1 to 255, 128 in all, and the query has taken one,
    // which leaves 127. A storage class further down DCMTK's list is not proposed, so its
    // instances cannot be sent on this association.
    for (int i = 0; i < numberOfDcmLongSCUStorageSOPClassUIDs && i < 127; ++i) {
        scu.addPresentationContext(dcmLongSCUStorageSOPClassUIDs[i], storageSyntaxes,
                                   ASC_SC_ROLE_SCP);
    }
    const T_ASC_PresentationContextID context = openContext(
        scu, UID_GETStudyRootQueryRetrieveInformationModel, "retrieval", "C-GET", pacsText(), log_);
    if (context == 0) {
        counts.queriesFailed += static_cast<int>(studies.size());
        return counts;
    }
    eachStudy(scu, studies, counts, [&](const std::string& study, DcmDataset& keys) {
        OFList<RetrieveResponse*> responses;
        const int keptBefore = scu.kept;
        const OFCondition condition = scu.sendCGETRequest(context, &keys, &responses);
        // The instances kept are counted here, not as the PACS counts them.
        const auto [status, completed, failed, warned] = finalResponse(responses);
        // With 40 instances kept before the request and 52 after it, this study brought 12. They
        // are added before the failure is tested, because these files stay in the folder even when
        // the rest of the study fails.
        const int kept = scu.kept - keptBefore;
        counts.instancesMoved += kept;
        counts.instancesFailed += failed;
        counts.instancesWarned += warned;
        if (retrievalFailed(condition, status)) {
            ++counts.queriesFailed;
            if (log_) {
                log_("ERR: the retrieval of study " + study + " from " + pacsText() +
                     " failed: " + (condition.bad() ? condition.text() : "status " + hex(status)));
            }
            return;
        }
        if (log_) {
            log_("Retrieval of study " + study + " from " + pacsText() +
                 " ended: " + std::to_string(kept) + " instances received, " +
                 std::to_string(failed) + " failed");
        }
    });
    return counts;
}

}  // namespace obscurion::net
