/*
 * Gives network tests a loopback port, child processes to run programs in, and a C-STORE sender
 * that can send what a regular client would not. Waiting rests on one polling loop: a child is
 * polled until it can be reaped, and running a command starts a child, waits for it and reads back
 * the file that took its output. The sender builds the command set by hand and writes raw
 * fragments through DCMTK's association, so a test decides whether a data set is announced and
 * which bytes it holds.
 */
#include "NetTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "RawDicom.h"

namespace testing_support::net {

// Tries random ports until one binds on loopback. The socket is closed before returning, so the
// port is not reserved: it was free at that moment only.
int freePort() {
    // Below the system's range of ephemeral ports (32768 and up on Linux):
    // a port the system chose and this function released could be taken
    // again at once as the local end of some test's outgoing connection,
    // before the server meant for it binds it. Drawn at random, so that
    // tests running side by side seldom try the same one.
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (;;) {
        const int port = ports(draw);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
}

// Polls at least once, even with zero seconds. A condition that has returned true is not called
// again, which lets Child::wait pass one that reaps a process.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        // One last look after the deadline counts a condition that came true since the loop's own
        // check.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        // A short pause between polls, not a wait for anything in particular.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Child::Child(const std::vector<std::string>& arguments, const fs::path& outputFile) {
    // Built before the fork, because allocating in the child of a multithreaded process can
    // deadlock. The pointers borrow the strings of arguments.
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

// A child not yet reaped is killed and then waited for, so that no test leaves a running process
// or a zombie behind.
Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int number) const {
    // Once the child is reaped its pid may belong to another process, so nothing is sent any more.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, number);
}

// Returns -1 if time runs out; the child then keeps running and wait may be called again. The
// status is kept because a process can be reaped only once.
int Child::wait(double seconds) {
    if (status_ >= 0) return status_;
    int status = 0;
    const bool ended =
        waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return -1;
    // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

// Unlike Child, nothing here owns the process: the caller gets the pid, or -1 if the fork fails,
// and must end and reap it.
int startAppending(const std::vector<std::string>& arguments, const fs::path& logFile) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Appending keeps what earlier processes wrote to the same log.
        const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The pid must be that of a real child, not the -1 of a failed start, which kill takes to mean
// every process it may signal. The wait has no time limit.
void terminateAndWait(int pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    // A signal that interrupts the wait is no end of the child, so the wait is taken up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Ran run(const std::vector<std::string>& arguments, const fs::path& scratch) {
    const fs::path output = scratch / ("run-" + std::to_string(::getpid()) + ".txt");
    // On a timeout exitCode is -1, the output so far is still read, and the child is killed as it
    // goes out of scope.
    Child child(arguments, output);
    Ran ran;
    ran.exitCode = child.wait(120);
    ran.output = readBytes(output);
    return ran;
}

namespace {

// A C-STORE-RQ command set, in implicit VR little endian as every command is.
std::string storeCommand(const StoreRequest& request) {
    // DICOM values have even length, and UIDs are padded with a NUL: "1.2.840", 7 characters,
    // takes 8 bytes.
    auto uid = [](std::string value) {
        if (value.size() % 2) value.push_back('\0');
        return value;
    };
    auto element = [](std::uint16_t number, const std::string& value) {
        return raw::header(0x0000, number, "", static_cast<std::uint32_t>(value.size())) + value;
    };
    // 0x0101: no data set follows.
    const std::uint16_t dataSetType = request.announceDataSet ? 0x0000 : 0x0101;
    const std::string body =
        element(0x0002, uid(request.sopClass)) + element(0x0100, raw::le16(0x0001)) +  // C-STORE-RQ
        element(0x0110, raw::le16(1)) +                                                // message ID
        element(0x0700, raw::le16(0)) +  // medium priority
        element(0x0800, raw::le16(dataSetType)) + element(0x1000, uid(request.sopInstance));
    // The group length counts the bytes after its own element, so the body has to be complete
    // first.
    return element(0x0000, raw::le32(static_cast<std::uint32_t>(body.size()))) + body;
}

bool writeFragments(T_ASC_Association* association, T_ASC_PresentationContextID context,
                    DUL_DATAPDV type, const std::string& bytes) {
    // With a chunk of 100, 250 bytes go out as 100, 100 and 50, and only the third, at 200, is
    // marked last. Empty bytes send no fragment and still return true.
    const std::size_t chunk = association->sendPDVLength;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        DUL_PDV pdv;
        pdv.fragmentLength = static_cast<unsigned long>(std::min(chunk, bytes.size() - at));
        pdv.presentationContextID = context;
        pdv.pdvType = type;
        pdv.lastPDV = at + chunk >= bytes.size();
        pdv.data = const_cast<char*>(bytes.data() + at);
        DUL_PDVLIST list;
        list.count = 1;
        list.pdv = &pdv;
        if (DUL_WritePDVs(&association->DULassociation, &list).bad()) return false;
    }
    return true;
}

}  // namespace

// Gives the status of the peer's response, or nothing if any step before it failed. The accepted
// flag tells a refused association or context from a failure after acceptance.
std::optional<std::uint16_t> sendStore(int port, const StoreRequest& request, bool* accepted) {
    if (accepted) *accepted = false;
    T_ASC_Network* network = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network).bad()) return std::nullopt;
    T_ASC_Parameters* params = nullptr;
    ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
    ASC_setAPTitles(params, request.callingAe.c_str(), request.calledAe.c_str(), nullptr);
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    ASC_setPresentationAddresses(params, "localhost", peer.c_str());
    const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax};
    ASC_addPresentationContext(params, 1, request.sopClass.c_str(), syntaxes, 1);
    T_ASC_Association* association = nullptr;
    std::optional<std::uint16_t> status;
    if (ASC_requestAssociation(network, params, &association).good()) {
        const T_ASC_PresentationContextID context =
            ASC_findAcceptedPresentationContextID(association, request.sopClass.c_str());
        if (accepted) *accepted = context != 0;
        if (context != 0) {
            // The command, then the bytes as they are, in fragments that
            // fit the peer's PDU.
            const std::string command = storeCommand(request);
            bool sent = writeFragments(association, context, DUL_COMMANDPDV, command);
            if (request.announceDataSet)
                sent =
                    sent && writeFragments(association, context, DUL_DATASETPDV, request.dataSet);
            T_DIMSE_Message response;
            T_ASC_PresentationContextID responseContext = 0;
            if (sent &&
                DIMSE_receiveCommand(association, DIMSE_BLOCKING, 0, &responseContext, &response,
                                     nullptr)
                    .good() &&
                response.CommandField == DIMSE_C_STORE_RSP)
                status = response.msg.CStoreRSP.DimseStatus;
        }
        ASC_releaseAssociation(association);
    }
    // An association owns its parameters and frees them with itself; they are freed separately
    // only where none was created.
    if (association)
        ASC_destroyAssociation(&association);
    else
        ASC_destroyAssociationParameters(&params);
    ASC_dropNetwork(&network);
    return status;
}

std::string dataSetBytes(const DicomContent& content, const fs::path& scratch) {
    DicomContent bare = content;
    bare.withMetaHeader = false;
    // The same transfer syntax that sendStore proposes, without a meta header, since a data set
    // travels without one.
    bare.transferSyntax = EXS_LittleEndianExplicit;
    const fs::path file = scratch / "dataset.bin";
    writeDicom(file, bare);
    return readBytes(file);
}

std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that does not exist gives the same empty list as one without files.
    if (!fs::exists(folder, error)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    }
    // Directory iteration has no set order; sorting lets tests compare lists and use positions.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testing_support::net
