// obscurion: the desktop program. One window, the main dialog; the program
// ends when it closes. The end of the desktop session (or the system asking
// the program to end) saves the settings and closes the window instead of
// being refused.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <memory>

#include "CAnonymizerDlg.h"
#include "DialogSeam.h"
#include "Platform.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Obscurion");
    QApplication::setDesktopFileName("obscurion");
    // DCMTK's own console messages would only repeat the job's error reports.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);

    DialogSeam seam;
    CAnonymizerDlg dialog(seam);

    QObject::connect(&application, &QGuiApplication::commitDataRequest, &dialog,
                     [&dialog](QSessionManager&) { dialog.endSession(); });
    std::unique_ptr<QSocketNotifier> termination;
    // Ctrl-C in the terminal that started the program ends it as SIGTERM
    // does: the settings are saved and a run stops after its file in hand.
    const int descriptor = obscurion::platform::terminationOrInterruptDescriptor();
    if (descriptor >= 0) {
        termination = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        // One request is enough: the notifier would otherwise fire again and
        // again while a run finishes its file.
        QObject::connect(termination.get(), &QSocketNotifier::activated, &dialog,
                         [&dialog, notifier = termination.get()] {
                             notifier->setEnabled(false);
                             dialog.endSession();
                         });
    }

    dialog.exec();
    return 0;
}
