/*
 * Listens for DICOM associations, writes the instance of each C-STORE into the spool and answers
 * C-ECHO. open gets the port, start runs acceptLoop on a thread of its own, and each association
 * taken gets a further thread running serve, which negotiates, then reads commands one by one and
 * hands instances to store. The threads look at the shared stopping_ flag between waits;
 * associations_ is guarded by mutex_. A success response goes out only after Spool::commit has
 * returned true.
 */
#include "StorageServer.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrsh.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <cerrno>
#include <cstring>

#include "Platform.h"

namespace obscurion::net {

namespace {

// The transfer syntaxes taken, in the order preferred when a caller offers
// several for one presentation context. A caller that offers a compressed
// syntax mostly holds its data so (and may not be able to decode it): taking
// it keeps the sender's own bytes, lossless ones first. Of the uncompressed
// ones, explicit little endian, which senders convert any other into.
const char* TransferSyntaxes[] = {
    UID_JPEGProcess14SV1TransferSyntax,
    UID_JPEGProcess14TransferSyntax,
    UID_JPEGLSLosslessTransferSyntax,
    UID_JPEG2000LosslessOnlyTransferSyntax,
    UID_RLELosslessTransferSyntax,
    UID_JPEGProcess1TransferSyntax,
    UID_JPEGProcess2_4TransferSyntax,
    UID_JPEGLSLossyTransferSyntax,
    UID_JPEG2000TransferSyntax,
    UID_DeflatedExplicitVRLittleEndianTransferSyntax,
    UID_LittleEndianExplicitTransferSyntax,
    UID_LittleEndianImplicitTransferSyntax,
    UID_BigEndianExplicitTransferSyntax,
};
constexpr int TransferSyntaxCount = sizeof TransferSyntaxes / sizeof TransferSyntaxes[0];

// C-ECHO carries no data set, so the uncompressed syntaxes are enough. negotiate passes this
// list's length as a plain 3, which must change with it.
const char* VerificationSyntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                      UID_LittleEndianImplicitTransferSyntax,
                                      UID_BigEndianExplicitTransferSyntax};

// How often a waiting loop looks whether the server is stopping, in seconds.
constexpr int PollSeconds = 1;
// How long a data set's next fragment may keep the server waiting: a caller
// gone silent in the middle of an instance must not hold a stop for ever.
constexpr int FragmentTimeoutSeconds = 60;

// An AE title as DICOM compares it: without its blanks at either end.
std::string trimmed(const char* text) {
    // A null title becomes an empty one, and so does a title of blanks only. In "  GATEWAY " the
    // first letter is at 2 and the last at 8, so 8 - 2 + 1 = 7 characters are kept.
    std::string value = text ? text : "";
    const auto first = value.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

std::string statusText(std::uint16_t status) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status));
    return text;
}

// Takes the data set's bytes as they come off the network into the spool's
// new file. Once a write fails or the instance grows beyond its limit,
// nothing more is written, but every byte is still taken, so that the whole
// message is read and the caller can be answered.
class SpoolConsumer : public DcmConsumer {
  public:
    SpoolConsumer(std::FILE* file, std::uint64_t limit) : file_(file), limit_(limit) {}

    // The stream is told that all is well and that there is 1 GiB of room each time it asks, so
    // that it does not stop early. store learns of a failure afterwards, from error() and
    // oversized().
    OFBool good() const override { return OFTrue; }
    OFCondition status() const override { return EC_Normal; }
    OFBool isFlushed() const override { return OFTrue; }
    offile_off_t avail() const override { return offile_off_t{1} << 30; }
    offile_off_t write(const void* buffer, offile_off_t length) override {
        // Counts the bytes offered, not those written; the meta header counts too, as it passes
        // through the same stream. With a limit of 100, a first block of 60 is written; a second
        // of 60 makes 120, sets oversized_ and is dropped whole. Exactly 100 still fits.
        total_ += static_cast<std::uint64_t>(length);
        if (error_ == 0 && !oversized_) {
            if (total_ > limit_) {
                oversized_ = true;
            } else if (std::fwrite(buffer, 1, static_cast<std::size_t>(length), file_) !=
                       static_cast<std::size_t>(length)) {
                // 0 stands for no failure in error_, so a short write that left errno at 0 is
                // recorded as EIO.
                error_ = errno != 0 ? errno : EIO;
            }
        }
        return length;
    }
    void flush() override {}

    int error() const { return error_; }
    bool oversized() const { return oversized_; }

  private:
    std::FILE* file_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    int error_ = 0;
    bool oversized_ = false;
};

// The constructor of DcmOutputStream is protected, and this class makes it reachable. The consumer
// must outlive the stream, so store declares it first.
class SpoolStream : public DcmOutputStream {
  public:
    explicit SpoolStream(DcmConsumer* consumer) : DcmOutputStream(consumer) {}
};

template <class Element>
void addMeta(DcmMetaInfo& meta, const DcmTagKey& tag, const char* value) {
    // The meta header takes ownership of an inserted element and deletes it later, which is why
    // elements are made with new and not freed here.
    auto* element = new Element(DcmTag(tag));
    element->putString(value);
    meta.insert(element, OFTrue);
}

// The meta header of a received instance, as DCMTK writes one for a file
// of that SOP class, instance and transfer syntax: the instance file is
// then the same as one a folder would hold.
OFCondition writeMetaHeader(DcmOutputStream& stream, const T_DIMSE_C_StoreRQ& request,
                            const char* transferSyntax) {
    DcmMetaInfo meta;
    auto* length = new DcmUnsignedLong(DcmTag(DCM_FileMetaInformationGroupLength));
    // A placeholder: the length is known only once the other elements are in, and
    // computeGroupLengthAndPadding then fills it in.
    length->putUint32(0);
    meta.insert(length, OFTrue);
    auto* version = new DcmOtherByteOtherWord(DcmTag(DCM_FileMetaInformationVersion));
    const Uint8 versionBytes[2] = {0, 1};
    version->putUint8Array(versionBytes, 2);
    meta.insert(version, OFTrue);
    addMeta<DcmUniqueIdentifier>(meta, DCM_MediaStorageSOPClassUID, request.AffectedSOPClassUID);
    addMeta<DcmUniqueIdentifier>(meta, DCM_MediaStorageSOPInstanceUID,
                                 request.AffectedSOPInstanceUID);
    addMeta<DcmUniqueIdentifier>(meta, DCM_TransferSyntaxUID, transferSyntax);
    addMeta<DcmUniqueIdentifier>(meta, DCM_ImplementationClassUID, OFFIS_IMPLEMENTATION_CLASS_UID);
    addMeta<DcmShortString>(meta, DCM_ImplementationVersionName,
                            OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
    OFCondition result = meta.computeGroupLengthAndPadding(
        EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit, EET_UndefinedLength);
    if (result.bad()) return result;
    meta.transferInit();
    // The meta header is explicit little endian whatever the data set's syntax, as DICOM files
    // require; transferSyntax describes only the bytes that follow it.
    result = meta.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    meta.transferEnd();
    return result;
}

// Why a received instance cannot be taken as it is, with its status; empty
// when it can. Values beyond DCMTK's read limit are not loaded.
std::string checkInstance(const std::string& path, const T_DIMSE_C_StoreRQ& request,
                          std::uint16_t& status) {
    // Opens the file by its path, so the caller must have flushed it first. The meta header was
    // made from the command, so comparing the data set with the command also shows whether header
    // and data set agree.
    DcmFileFormat file;
    const OFCondition loaded = file.loadFile(path.c_str());
    if (loaded.bad()) {
        status = StatusCannotUnderstand;
        return std::string("The data set cannot be read: ") + loaded.text() + ".";
    }
    DcmDataset& dataset = *file.getDataset();
    OFString sopClass;
    OFString sopInstance;
    dataset.findAndGetOFString(DCM_SOPClassUID, sopClass);
    dataset.findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
    status = StatusDataSetMismatch;
    if (sopClass.empty() || sopInstance.empty())
        return "The data set has no SOP Class UID or no SOP Instance UID.";
    if (sopClass != request.AffectedSOPClassUID || sopInstance != request.AffectedSOPInstanceUID)
        return "The data set's SOP Class or Instance UID differs from its command's.";
    status = StatusSuccess;
    return {};
}

}  // namespace

// One association's thread. The thread sets done as its last act, and it must be joined before its
// entry is erased, since destroying a joinable std::thread ends the process.
struct StorageServer::Association {
    std::thread thread;
    std::atomic<bool> done{false};
};

// The spool is held by reference and must outlive the server. Nothing listens until open and then
// start have been called.
StorageServer::StorageServer(StorageServerSettings settings, Spool& spool, Stored stored, Log log)
    : settings_(std::move(settings)),
      spool_(spool),
      stored_(std::move(stored)),
      log_(std::move(log)) {}

StorageServer::~StorageServer() {
    // The threads use network_, so they are joined before it is dropped.
    stop();
    if (network_) ASC_dropNetwork(&network_);
}

bool StorageServer::open(std::string& error) {
    // Callers are known by their addresses, as --allow names them; a lookup
    // of each caller's name would also make every association wait for DNS.
    dcmDisableGethostbyaddr.set(OFTrue);
    // DCMTK leaves Nagle's algorithm on unless TCP_NODELAY=1 is in the
    // environment: each small response then waits for the peer's delayed
    // acknowledgement, some 40 ms an instance.
    obscurion::platform::setEnvironmentDefault("TCP_NODELAY", "1");
    const OFCondition opened = ASC_initializeNetwork(NET_ACCEPTOR, settings_.port, 30, &network_);
    if (opened.bad()) {
        error = opened.text();
        network_ = nullptr;
        return false;
    }
    return true;
}

void StorageServer::start() {
    // Lets a stopped server start again. start must not be called while the acceptor runs, since
    // assigning to a joinable std::thread ends the process.
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void StorageServer::stop() {
    stopping_ = true;
    // The acceptor goes first, so that no association can be added once the list is taken. A
    // second call finds nothing left to join.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Association>> associations;
    {
        std::lock_guard lock(mutex_);
        associations.swap(associations_);
    }
    // An idle thread notices stopping_ at its next poll; one that is receiving an instance
    // finishes it or gives up on it first, so this can take longer than a poll.
    for (auto& association : associations) association->thread.join();
}

void StorageServer::reapFinished() {
    std::lock_guard lock(mutex_);
    for (auto it = associations_.begin(); it != associations_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = associations_.erase(it);
        } else {
            ++it;
        }
    }
}

void StorageServer::acceptLoop() {
    while (!stopping_) {
        T_ASC_Association* association = nullptr;
        // Waits at most PollSeconds for a caller, so that stopping_ is looked at regularly.
        const OFCondition received =
            ASC_receiveAssociation(network_, &association, ASC_MAXIMUMPDUSIZE, nullptr, nullptr,
                                   OFFalse, DUL_NOBLOCK, PollSeconds);
        // Done on each turn, with or without a caller, so that finished associations no longer
        // count against maxAssociations below.
        reapFinished();
        if (received.bad()) {
            if (received != DUL_NOASSOCIATIONREQUEST && !stopping_)
                log_(std::string("Association failed: ") + received.text());
            if (association) {
                ASC_dropAssociation(association);
                ASC_destroyAssociation(&association);
            }
            continue;
        }
        std::lock_guard lock(mutex_);
        if (static_cast<int>(associations_.size()) >= settings_.maxAssociations) {
            // A transient rejection tells the caller that it may try again later, unlike the
            // permanent ones negotiate sends. With maxAssociations at 2 and two entries in the
            // list, a third caller gets this.
            T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDTRANSIENT,
                                             ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
                                             ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED};
            ASC_rejectAssociation(association, &reject);
            log_("Refused an association: too many at once.");
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
            continue;
        }
        auto& entry = associations_.emplace_back(std::make_unique<Association>());
        // The list holds pointers, so this address stays valid while other entries come and go,
        // and the entry is erased only after its thread is joined.
        Association* self = entry.get();
        entry->thread = std::thread([this, association, self] {
            serve(association);
            self->done = true;
        });
    }
}

bool StorageServer::allowed(const std::string& callingAe, const std::string& host) const {
    // An empty list lets every caller in. Otherwise one entry must match the AE title exactly, and
    // the address too unless its host is empty: an entry with title PACS1 and no host takes PACS1
    // from any address.
    if (settings_.allow.empty()) return true;
    for (const AllowedCaller& caller : settings_.allow) {
        if (caller.aeTitle == callingAe && (caller.host.empty() || caller.host == host))
            return true;
    }
    return false;
}

bool StorageServer::negotiate(T_ASC_Association* association) {
    T_ASC_Parameters* params = association->params;
    const std::string calling = trimmed(params->DULparams.callingAPTitle);
    const std::string called = trimmed(params->DULparams.calledAPTitle);
    const std::string host = params->DULparams.callingPresentationAddress;
    const std::string caller = calling + " (" + host + ")";
    auto refuse = [&](T_ASC_RejectParametersReason reason, const std::string& why) {
        T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                         reason};
        ASC_rejectAssociation(association, &reject);
        log_("Refused the association of " + caller + ": " + why);
        return false;
    };
    if (!allowed(calling, host))
        return refuse(ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED,
                      "calling AE title not recognized.");
    if (called != settings_.aeTitle)
        return refuse(ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED,
                      "called AE title '" + called + "' not recognized.");
    const char* verification[] = {UID_VerificationSOPClass};
    ASC_acceptContextsWithPreferredTransferSyntaxes(params, verification, 1, VerificationSyntaxes,
                                                    3);
    // The order of TransferSyntaxes decides, not the caller's: offered implicit little endian and
    // RLE for one storage context, the server takes RLE.
    ASC_acceptContextsWithPreferredTransferSyntaxes(params, dcmAllStorageSOPClassUIDs,
                                                    numberOfDcmAllStorageSOPClassUIDs,
                                                    TransferSyntaxes, TransferSyntaxCount);
    if (ASC_countAcceptedPresentationContexts(params) == 0)
        return refuse(ASC_REASON_SU_NOREASON, "none of its SOP classes is taken.");
    ASC_setAPTitles(params, nullptr, nullptr, settings_.aeTitle.c_str());
    if (ASC_acknowledgeAssociation(association).bad()) return false;
    return true;
}

void StorageServer::serve(T_ASC_Association* association) {
    if (negotiate(association)) {
        for (;;) {
            T_ASC_PresentationContextID context = 0;
            T_DIMSE_Message message;
            std::memset(&message, 0, sizeof message);
            const OFCondition received = DIMSE_receiveCommand(
                association, DIMSE_NONBLOCKING, PollSeconds, &context, &message, nullptr);
            if (received == DIMSE_NODATAAVAILABLE) {
                if (!stopping_) continue;
                ASC_abortAssociation(association);
                break;
            }
            if (received == DUL_PEERREQUESTEDRELEASE) {
                ASC_acknowledgeRelease(association);
                break;
            }
            if (received.bad()) {
                if (received != DUL_PEERABORTEDASSOCIATION) ASC_abortAssociation(association);
                break;
            }
            // Stays false for a command other than C-ECHO and C-STORE, which ends the association.
            bool goOn = false;
            if (message.CommandField == DIMSE_C_ECHO_RQ) {
                goOn = DIMSE_sendEchoResponse(association, context, &message.msg.CEchoRQ,
                                              STATUS_Success, nullptr)
                           .good();
            } else if (message.CommandField == DIMSE_C_STORE_RQ) {
                goOn = store(association, context, &message.msg.CStoreRQ);
            }
            // The instance in hand is answered; a stopping server takes no other.
            if (!goOn || stopping_) {
                ASC_abortAssociation(association);
                break;
            }
        }
    }
    // serve owns the association: whichever way negotiation or the loop ended, it is dropped and
    // destroyed here and nowhere else.
    ASC_dropSCPAssociation(association);
    ASC_destroyAssociation(&association);
}

// Returns false when the association cannot go on, and serve then aborts it. A refused instance
// still gets a response with its failure status, and the result is true once that is sent, so the
// caller can go on with its next instance.
bool StorageServer::store(T_ASC_Association* association, unsigned char context,
                          void* requestData) {
    auto& request = *static_cast<T_DIMSE_C_StoreRQ*>(requestData);
    T_ASC_PresentationContext accepted;
    // The accepted transfer syntax is needed for the meta header, as the data set's bytes do not
    // name their own encoding.
    if (ASC_findAcceptedPresentationContext(association->params, context, &accepted).bad())
        return false;
    const std::string calling = trimmed(association->params->DULparams.callingAPTitle);
    const std::string from =
        calling + " (" + association->params->DULparams.callingPresentationAddress + ")";
    const std::string instance = request.AffectedSOPInstanceUID;

    std::uint16_t status = StatusSuccess;
    std::string reason;
    std::string name;
    int error = 0;
    std::unique_ptr<Spool::Incoming> incoming = spool_.begin(error);
    if (!incoming) {
        DIC_UL bytes = 0;
        DIC_UL fragments = 0;
        // The data set follows its command on the wire whatever happened here. It is read and
        // thrown away, or its fragments would stand where the next command is expected.
        if (DIMSE_ignoreDataSet(association, DIMSE_NONBLOCKING, FragmentTimeoutSeconds, &bytes,
                                &fragments)
                .bad())
            return false;
        status = StatusOutOfResources;
        reason = std::string("Can't write to the spool: ") + std::strerror(error) + ".";
    } else {
        SpoolConsumer consumer(incoming->file.file, settings_.maxInstanceSize);
        SpoolStream stream(&consumer);
        // The header must come before the data set in the file. Its result is looked at only after
        // the data set has been received, so that a failure can still be answered in turn.
        const OFCondition meta = writeMetaHeader(stream, request, accepted.acceptedTransferSyntax);
        T_ASC_PresentationContextID dataContext = 0;
        const OFCondition received =
            DIMSE_receiveDataSetInFile(association, DIMSE_NONBLOCKING, FragmentTimeoutSeconds,
                                       &dataContext, &stream, nullptr, nullptr);
        if (received.bad()) {
            // A data set cut short leaves the exchange out of step, so there is no response: the
            // partial file is dropped and the association given up.
            Spool::discard(*incoming);
            log_("Failed to receive " + instance + " from " + from + ": " + received.text());
            return false;
        }
        if (consumer.oversized()) {
            status = StatusOutOfResources;
            reason = "The instance is larger than " + std::to_string(settings_.maxInstanceSize) +
                     " bytes.";
        } else if (consumer.error() != 0 || meta.bad() || std::fflush(incoming->file.file) != 0) {
            const int cause = consumer.error() != 0 ? consumer.error() : errno;
            status = StatusOutOfResources;
            reason = std::string("Can't write to the spool: ") + std::strerror(cause) + ".";
        } else if (dataContext != context) {
            status = StatusCannotUnderstand;
            reason = "The data set came on another presentation context than its command.";
        } else {
            reason =
                checkInstance(obscurion::platform::newFilePath(incoming->file), request, status);
        }
        // Only an instance that passed the checks above is committed. A failed commit changes the
        // status, so the file is then dropped like a refused one.
        if (status == StatusSuccess && !spool_.commit(*incoming, instance, name, error)) {
            status = StatusOutOfResources;
            reason = std::string("Can't write to the spool: ") + std::strerror(error) + ".";
        }
        if (status != StatusSuccess) Spool::discard(*incoming);
    }

    T_DIMSE_C_StoreRSP response;
    std::memset(&response, 0, sizeof response);
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DimseStatus = status;
    response.DataSetType = DIMSE_DATASET_NULL;
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof response.AffectedSOPClassUID);
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof response.AffectedSOPInstanceUID);
    if (status == StatusSuccess) {
        log_("Received " + instance + " from " + from + " into '" + spool_.path(name) + "'");
        // Called on this association's thread, so calls for several associations can overlap, and
        // before the response is sent, so its running time delays the answer.
        stored_(name);
    } else {
        log_("Refused " + instance + " from " + from + " (status " + statusText(status) +
             "): " + reason);
    }
    // If the response cannot be sent, a committed instance stays in the spool all the same; a
    // sender that then repeats it gets a second file under a new number.
    return DIMSE_sendStoreResponse(association, context, &request, &response, nullptr).good();
}

}  // namespace obscurion::net
