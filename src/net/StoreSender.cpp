#include "StoreSender.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/oflog/oflog.h>

#include <map>
#include <set>

namespace obscurion::net {

namespace {

// What the association needs to know of a file before it is sent.
struct FileInfo {
    bool readable = false;
    std::string sopClass;
    E_TransferSyntax syntax = EXS_Unknown;
};

FileInfo readInfo(const std::filesystem::path& file) {
    // The meta header alone: the data set is read only when it is sent.
    DcmFileFormat format;
    FileInfo info;
    if (format.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_metaOnly)
            .bad()) {
        return info;
    }
    OFString sopClass, syntax;
    format.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, sopClass);
    format.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax);
    info.sopClass = sopClass.c_str();
    info.syntax = DcmXfer(syntax.c_str()).getXfer();
    info.readable = !info.sopClass.empty() && info.syntax != EXS_Unknown;
    return info;
}

const char* uidOf(E_TransferSyntax syntax) { return DcmXfer(syntax).getXferID(); }

// The uncompressed little endian syntaxes a file may be converted to, best first.
const E_TransferSyntax fallbacks[] = {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit};

// The fallbacks' UIDs, as a presentation context lists them.
OFList<OFString> fallbackSyntaxes() {
    OFList<OFString> syntaxes;
    for (E_TransferSyntax fallback : fallbacks) syntaxes.push_back(uidOf(fallback));
    return syntaxes;
}

// Converting keeps every value as it was: between uncompressed syntaxes, and
// out of a lossless compression. A lossy image is never decoded and sent
// again as if it were the original.
bool convertible(E_TransferSyntax from) {
    const DcmXfer xfer(from);
    return xfer.isNotEncapsulated() || xfer.isLossless();
}

// The decoders of the lossless compressions, registered once for the
// process (DCMTK keeps one list; registering again changes nothing).
void registerDecoders() {
    static const bool registered = [] {
        DcmRLEDecoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        return true;
    }();
    (void)registered;
}

// A DICOM presentation context per SOP class and syntax list; at most 128
// fit in one association.
constexpr std::size_t maxContexts = 128;

}  // namespace

bool isStored(std::uint16_t status) {
    // Success, and the warnings "coercion of data elements", "elements
    // discarded" and "data set does not match SOP class": stored all the same.
    return status == 0x0000 || status == 0xB000 || status == 0xB006 || status == 0xB007;
}

void quietNetworkLog() {
    // DCMTK tells every request and answer on stderr; the gateway logs its
    // own line per instance, and keeps DCMTK's warnings and errors alone.
    static const bool quiet = [] {
        OFLog::getLogger("dcmtk.dcmnet").setLogLevel(OFLogger::WARN_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
}

void configureScu(DcmSCU& scu, const Peer& peer, const std::string& callingAeTitle, int timeout) {
    scu.setAETitle(callingAeTitle.c_str());
    scu.setPeerAETitle(peer.aeTitle.c_str());
    scu.setPeerHostName(peer.host.c_str());
    scu.setPeerPort(static_cast<Uint16>(peer.port));
    scu.setConnectionTimeout(timeout);
    scu.setACSETimeout(static_cast<Uint32>(timeout));
    scu.setDIMSETimeout(static_cast<Uint32>(timeout));
    scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
}

StoreSender::StoreSender(Peer peer, std::string callingAeTitle)
    : peer_(std::move(peer)), callingAeTitle_(std::move(callingAeTitle)) {
    quietNetworkLog();
    registerDecoders();
}

std::vector<StoreOutcome> StoreSender::send(const std::vector<std::filesystem::path>& files,
                                            const OutcomeHandler& onOutcome) {
    std::vector<StoreOutcome> outcomes(files.size());
    std::vector<FileInfo> infos;
    infos.reserve(files.size());
    for (const auto& file : files) infos.push_back(readInfo(file));

    std::size_t next = 0;
    while (next < files.size()) {
        // The files of this association: as many as their contexts allow.
        std::set<std::pair<std::string, E_TransferSyntax>> own;
        std::set<std::string> classes;
        std::size_t end = next;
        for (; end < files.size(); ++end) {
            const FileInfo& info = infos[end];
            if (!info.readable) continue;
            auto ownAfter = own;
            auto classesAfter = classes;
            ownAfter.insert({info.sopClass, info.syntax});
            classesAfter.insert(info.sopClass);
            if (ownAfter.size() + classesAfter.size() > maxContexts) break;
            own = std::move(ownAfter);
            classes = std::move(classesAfter);
        }

        for (std::size_t i = next; i < end; ++i) {
            if (!infos[i].readable) {
                outcomes[i].state = StoreOutcome::State::unreadable;
                outcomes[i].reason = "not a DICOM file with a meta header";
            }
        }
        if (own.empty()) {
            for (std::size_t i = next; i < end && onOutcome; ++i) onOutcome(i, outcomes[i]);
            next = end;
            continue;
        }

        DcmSCU scu;
        configureScu(scu, peer_, callingAeTitle_, timeout_);
        scu.setDatasetConversionMode(OFFalse);  // converted here, and only where it loses nothing
        for (const auto& [sopClass, syntax] : own) {
            scu.addPresentationContext(sopClass.c_str(), OFList<OFString>(1, uidOf(syntax)));
        }
        for (const auto& sopClass : classes) {
            scu.addPresentationContext(sopClass.c_str(), fallbackSyntaxes());
        }

        OFCondition condition = scu.initNetwork();
        if (condition.good()) condition = scu.negotiateAssociation();
        if (condition.bad()) {
            for (std::size_t i = next; i < end; ++i) {
                if (!infos[i].readable) continue;
                outcomes[i].state = StoreOutcome::State::notSent;
                outcomes[i].reason = std::string("no association with ") + peer_.aeTitle + "@" +
                                     peer_.host + ":" + std::to_string(peer_.port) + ": " +
                                     condition.text();
            }
            for (std::size_t i = next; i < end && onOutcome; ++i) onOutcome(i, outcomes[i]);
            next = end;
            continue;
        }

        bool broken = false;
        const auto storeOne = [&](std::size_t i) {
            const FileInfo& info = infos[i];
            StoreOutcome& outcome = outcomes[i];
            if (!info.readable) return;
            if (broken || !scu.isConnected()) {
                outcome.state = StoreOutcome::State::notSent;
                outcome.reason = "the association broke off";
                return;
            }
            // Its own syntax where the peer accepts it, else a fallback.
            E_TransferSyntax target = info.syntax;
            T_ASC_PresentationContextID context =
                scu.findPresentationContextID(info.sopClass.c_str(), uidOf(info.syntax));
            for (E_TransferSyntax fallback : fallbacks) {
                if (context != 0) break;
                if (!convertible(info.syntax)) break;
                context = scu.findPresentationContextID(info.sopClass.c_str(), uidOf(fallback));
                target = fallback;
            }
            if (context == 0) {
                outcome.state = StoreOutcome::State::refused;
                outcome.reason =
                    std::string("the peer accepts neither its SOP class in ") +
                    DcmXfer(info.syntax).getXferName() +
                    (convertible(info.syntax) ? " nor uncompressed" : " (lossy, never converted)");
                return;
            }
            DcmFileFormat format;
            if (format.loadFile(files[i].c_str()).bad()) {
                outcome.state = StoreOutcome::State::unreadable;
                outcome.reason = "the file cannot be read";
                return;
            }
            DcmDataset* dataset = format.getDataset();
            if (target != info.syntax && dataset->chooseRepresentation(target, nullptr).bad()) {
                outcome.state = StoreOutcome::State::refused;
                outcome.reason =
                    std::string("it cannot be converted to ") + DcmXfer(target).getXferName();
                return;
            }
            Uint16 status = 0;
            condition = scu.sendSTORERequest(context, OFFilename(), dataset, status);
            if (condition.bad()) {
                // No answer: whether the peer kept it is unknown, so it is sent again later.
                outcome.state = StoreOutcome::State::notSent;
                outcome.reason = std::string("C-STORE failed: ") + condition.text();
                outcome.maybeStored = true;
                broken = true;
                return;
            }
            outcome.status = status;
            if (isStored(status)) {
                outcome.state = StoreOutcome::State::stored;
            } else {
                outcome.state = StoreOutcome::State::refused;
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", status);
                outcome.reason = std::string("the peer answered status 0x") + hex;
            }
        };
        for (std::size_t i = next; i < end; ++i) {
            storeOne(i);
            // Told at once, so that an answer is recorded before the next file goes.
            if (onOutcome) onOutcome(i, outcomes[i]);
        }
        if (scu.isConnected()) {
            if (broken)
                scu.abortAssociation();
            else
                scu.releaseAssociation();
        }
        next = end;
    }
    return outcomes;
}

std::vector<std::optional<bool>> StoreSender::held(
    const std::vector<std::filesystem::path>& files) {
    std::vector<std::optional<bool>> answers(files.size());
    if (files.empty()) return answers;
    DcmSCU scu;
    configureScu(scu, peer_, callingAeTitle_, timeout_);
    scu.addPresentationContext(UID_FINDStudyRootQueryRetrieveInformationModel, fallbackSyntaxes());
    if (scu.initNetwork().bad() || scu.negotiateAssociation().bad()) return answers;
    const T_ASC_PresentationContextID context =
        scu.findAnyPresentationContextID(UID_FINDStudyRootQueryRetrieveInformationModel, "");
    for (std::size_t i = 0; context != 0 && i < files.size() && scu.isConnected(); ++i) {
        DcmFileFormat format;
        if (format.loadFile(files[i].c_str()).bad()) continue;
        OFString study, series, instance;
        DcmDataset* dataset = format.getDataset();
        dataset->findAndGetOFString(DCM_StudyInstanceUID, study);
        dataset->findAndGetOFString(DCM_SeriesInstanceUID, series);
        dataset->findAndGetOFString(DCM_SOPInstanceUID, instance);
        if (study.empty() || series.empty() || instance.empty()) continue;
        DcmDataset keys;
        keys.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
        keys.putAndInsertString(DCM_StudyInstanceUID, study.c_str());
        keys.putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
        keys.putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
        OFList<QRResponse*> responses;
        const OFCondition condition = scu.sendFINDRequest(context, &keys, &responses);
        bool matched = false;
        Uint16 finalStatus = 0xFFFF;
        for (QRResponse* response : responses) {
            if (response->m_status == 0xFF00 || response->m_status == 0xFF01)
                matched = matched || response->m_dataset != nullptr;
            else
                finalStatus = response->m_status;
            delete response;
        }
        if (condition.good() && finalStatus == 0) answers[i] = matched;
    }
    if (scu.isConnected()) scu.releaseAssociation();
    return answers;
}

}  // namespace obscurion::net
