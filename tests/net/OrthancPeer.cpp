/*
 * Runs an Orthanc process for a test and asks it over HTTP what it holds. The constructor picks
 * the ports and makes the storage folder; start() writes the configuration, launches the program
 * and polls httpGet until it answers; stop() or the destructor ends it. The methods that ask about
 * instances send a new request on each call, so a failed request reads the same as an empty
 * result. pid_ ties this together: positive while a process is held, -1 otherwise. Options reach
 * Orthanc only through the file start() writes, so a change made while it runs waits for the next
 * start.
 */
#include "OrthancPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace net_testing {

using testing_support::net::freePort;
using testing_support::net::waitUntil;

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A missing body gives a null document, whose array() and object() are empty, so callers can loop
// over the result without checking whether the request worked.
QJsonDocument json(const std::optional<std::string>& body) {
    if (!body) return {};
    return QJsonDocument::fromJson(QByteArray(body->data(), static_cast<int>(body->size())));
}

}  // namespace

std::optional<std::string> httpGet(int port, const std::string& path) {
    // Close-on-exec keeps the descriptor out of programs the test launches meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // HTTP/1.0: the server closes the connection after its answer.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // would end the test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buffer[16384];
    for (;;) {
        // recv returns 0 once the server has closed, which marks the end of the answer; only an
        // interrupted call is tried again.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto headerEnd = answer.find("\r\n\r\n");
    // The status is read at the first space: "HTTP/1.1 200 OK" has " 200 " there and passes,
    // "HTTP/1.1 404 Not Found" does not.
    if (answer.rfind("HTTP/1.", 0) != 0 || headerEnd == std::string::npos ||
        answer.compare(answer.find(' '), 5, " 200 ") != 0) {
        return std::nullopt;
    }
    return answer.substr(headerEnd + 4);
}

// The ports are chosen once, here, so a restart finds the same ones. Nothing is bound yet, so both
// calls of freePort may give the same number, hence the loop.
OrthancPeer::OrthancPeer(std::string aeTitle, std::vector<Modality> modalities)
    : aeTitle_(std::move(aeTitle)),
      modalities_(std::move(modalities)),
      dicomPort_(freePort()),
      httpPort_(freePort()) {
    while (httpPort_ == dicomPort_) httpPort_ = freePort();
    fs::create_directories(folder_ / "storage");
}

OrthancPeer::~OrthancPeer() { stop(); }

void OrthancPeer::writeConfiguration() const {
    QJsonObject known;
    // Each entry maps a name to its AE title, host and port; Orthanc looks up a C-MOVE destination
    // among these by AE title.
    for (const Modality& modality : modalities_) {
        known.insert(QString::fromStdString(modality.name),
                     QJsonArray{QString::fromStdString(modality.aeTitle),
                                QString::fromStdString(modality.host), modality.port});
    }
    QJsonObject configuration{
        {"Name", "obscurion-test"},
        {"StorageDirectory", QString::fromStdString((folder_ / "storage").string())},
        {"IndexDirectory", QString::fromStdString((folder_ / "storage").string())},
        {"DicomServerEnabled", true},
        {"DicomAet", QString::fromStdString(aeTitle_)},
        {"DicomPort", dicomPort_},
        {"HttpServerEnabled", true},
        {"HttpPort", httpPort_},
        {"RemoteAccessAllowed", false},
        {"AuthenticationEnabled", false},
        {"SslEnabled", false},
        {"DicomCheckCalledAet", false},
        {"DicomAlwaysAllowEcho", true},
        {"DicomAlwaysAllowStore", true},
        {"DicomAlwaysAllowFind", true},
        {"DicomAlwaysAllowMove", true},
        {"DicomAlwaysAllowGet", true},
        {"DicomModalities", known},
        {"Plugins", QJsonArray{}},
        {"SaveJobs", false},
        {"StorageCompression", false},
        {"DicomScuTimeout", 10},
    };
    // Options come last so that they replace the defaults above. QJsonDocument takes an object or
    // array at the top, so a bare value is wrapped first: true becomes {"v": true} and is read
    // back from "v".
    for (const auto& [key, value] : options_) {
        const std::string wrapped = "{\"v\": " + value + "}";
        configuration.insert(QString::fromStdString(key), json(wrapped).object().value("v"));
    }
    std::ofstream out(folder_ / "orthanc.json");
    out << QJsonDocument(configuration).toJson().toStdString();
    if (!out) throw std::runtime_error("cannot write Orthanc's configuration");
}

bool OrthancPeer::start() {
    if (running()) return true;
    writeConfiguration();
    const std::string configuration = (folder_ / "orthanc.json").string();
    const int pid =
        testing_support::net::startAppending({"Orthanc", configuration}, folder_ / "orthanc.log");
    if (pid < 0) return false;
    pid_ = pid;
    // Polls for two outcomes, an answer or an early exit. An exit is reaped here and sets pid_ to
    // -1, so running() below turns it into false. After a time-out pid_ stays set, and stop() or
    // the destructor still ends the process.
    const bool answering = waitUntil([&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;  // it ended: no use waiting
        }
        return httpGet(httpPort_, "/system").has_value();
    });
    return answering && running();
}

void OrthancPeer::stop() {
    if (!running()) return;
    testing_support::net::terminateAndWait(pid_);
    // Forgetting the process id makes a second stop(), such as the destructor's, do nothing
    // instead of signalling an id the system may have reused.
    pid_ = -1;
}

std::string OrthancPeer::logText() const {
    return testing_support::readBytes(folder_ / "orthanc.log");
}

std::vector<std::string> OrthancPeer::instances() const {
    std::vector<std::string> ids;
    for (const auto& id : json(httpGet(httpPort_, "/instances")).array()) {
        ids.push_back(id.toString().toStdString());
    }
    return ids;
}

std::map<std::string, std::string> OrthancPeer::tags(const std::string& instance) const {
    std::map<std::string, std::string> tags;
    const QJsonObject object =
        json(httpGet(httpPort_, "/instances/" + instance + "/simplified-tags")).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Sequences arrive as JSON arrays, not strings, and are skipped here.
        if (it.value().isString()) {
            tags[it.key().toStdString()] = it.value().toString().toStdString();
        }
    }
    return tags;
}

std::string OrthancPeer::metadata(const std::string& instance, const std::string& name) const {
    return httpGet(httpPort_, "/instances/" + instance + "/metadata/" + name).value_or("");
}

std::vector<std::map<std::string, std::string>> OrthancPeer::allTags() const {
    std::vector<std::map<std::string, std::string>> all;
    for (const std::string& id : instances()) all.push_back(tags(id));
    return all;
}

}  // namespace net_testing
