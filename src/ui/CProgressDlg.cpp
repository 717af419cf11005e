#include "CProgressDlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <chrono>

#include "Conditions.h"

CProgressDlg::CProgressDlg(RunOwner& owner, DialogSeam& seam, QWidget* parent)
    : ResourceDialog(seam, 187, 56, parent), owner_(owner) {
    setObjectName("CProgressDlg");
    setWindowTitle(dialogTitle("Progress"));
    parameters_.jobReport = &report_;
    cancelButton_ = place(new QPushButton("Cancel"), 2, 67, 38, 50, 14);
    info_ = place(new QLabel("Info text"), 1039, 8, 9, 172, 8);
    progressBar_ = place(new QProgressBar, 1038, 7, 19, 173, 14);
    progressBar_->setTextVisible(false);
    cancelButton_->setAutoDefault(false);
    nameControlsByText();
    connect(cancelButton_, &QPushButton::clicked, this, &CProgressDlg::reject);
}

CProgressDlg::~CProgressDlg() {
    // The worker reads parameters_ and writes report_ until it ends.
    waitForWorker();
    // A summary still pending is not given here: the owner, its log among
    // its members, may already be gone (the dialog can outlive it as its
    // child).
}

void CProgressDlg::giveCancelSummary() {
    cancelSummaryPending_ = false;
    const std::string summary = progress_.summaryText();
    owner_.runLog().write(summary, 0);
    if (!ending_) {
        seam().message(this, summaryBoxText(summary), QMessageBox::NoIcon, QMessageBox::Ok,
                       QString::fromStdString(progress_.failureDetails()));
    }
}

QString CProgressDlg::summaryBoxText(const std::string& summary) const {
    // Without the profile the run is not de-identification: the box says
    // so, below the summary the log keeps.
    std::string shown = summary;
    // The failures' count, and where they are named.
    if (const int failed = progress_.failed(); failed > 0)
        shown += formatText("\n%d %s failed; Show Details... names each with its reason.", failed,
                            failed == 1 ? "file" : "files");
    if (const std::string advice = progress_.collisionText(); !advice.empty())
        shown += "\n" + advice;
    if (!owner_.runExtendedValues().basicProfile)
        shown +=
            "\nOnly the 26 listed attributes were changed; turn on the basic profile to remove "
            "all identifying data.";
    return QString::fromStdString(shown);
}

void CProgressDlg::postReport(int message, const JobReport& report) {
    QCoreApplication::postEvent(this, new ReportEvent(message, report));
}

bool CProgressDlg::workerEnded() const { return session_.ended(); }

bool CProgressDlg::workerRunning() const { return session_.running(); }

void CProgressDlg::waitForWorker() { session_.wait(); }

bool CProgressDlg::endRun() {
    if (!session_.started()) return false;  // never shown: no run
    if (closed_) return workerRunning();    // cancelled, maybe still on its last file
    ending_ = true;
    parameters_.cancelRequested.store(1);
    parameters_.cancelRequested.notify_all();
    return true;
}

void CProgressDlg::showEvent(QShowEvent* event) {
    ResourceDialog::showEvent(event);
    if (started_) return;  // later showings start nothing
    started_ = true;
    progressBar_->setRange(1, 100);
    infoText_ = "Initialize Anonymizing ...";
    showInfo();
    startRun();
}

void CProgressDlg::startRun() {
    copyRunValues(owner_.runValues(), owner_.runExtendedValues(), parameters_);
    parameters_.uidKeyFile = owner_.runFiles().uidKey.string();
    parameters_.keepWordsFile = owner_.runFiles().keepWords.string();
    // The progress lines reach the owner's log through the hand-over, in
    // step with the job's own lines.
    logger_ = std::make_unique<ProgressLogger>(this, &owner_.runLog());
    logger_->attach(parameters_);
    session_.start(parameters_, [this](const RunEnd& end) {
        if (end.failed) workerFailure_ = end.failure;
        // Queued behind the reports already posted to this dialog.
        QMetaObject::invokeMethod(this, &CProgressDlg::onWorkerFinished, Qt::QueuedConnection);
    });
}

bool CProgressDlg::event(QEvent* event) {
    const int type = static_cast<int>(event->type());
    if (type >= WM_REPORT_BASE + JobStarted && type <= WM_REPORT_BASE + ReportInfo) {
        const auto* posted = static_cast<ReportEvent*>(event);
        if (closed_ && cancelSummaryPending_) {
            // Cancelled while the worker was on its file: its results are
            // counted, and its end gives the summary.
            progress_.take(posted->code(), posted->report());
            if (posted->code() == JobFinished) {
                waitForWorker();
                giveCancelSummary();
            }
        } else if (!closed_) {
            try {
                handleReport(posted->code(), posted->report());
            } catch (...) {
                seam().message(this, "Unknown error in 'ProgressDlg::WindowProc()'\n",
                               QMessageBox::NoIcon);
            }
        }
        return true;
    }
    return ResourceDialog::event(event);
}

void CProgressDlg::handleReport(int code, const JobReport& report) {
    switch (code) {
        case JobStarted:
            progress_.take(code, report);
            infoText_ = QString::fromStdString(progress_.progressText());
            progressBar_->setRange(0, report.total);
            progressBar_->setValue(0);
            showInfo();
            break;
        case ReportError:
            // Kept as the reason of its file, should that file fail.
            progress_.take(code, report);
            break;
        case FileSucceeded:
        case FileFailed:
            // The progress line of a succeeded file is logged by the hand-over.
            progress_.take(code, report);
            infoText_ = QString::fromStdString(progress_.progressText());
            progressBar_->setValue(report.current);
            showInfo();
            break;
        case JobFinished: {
            finishedReport_ = true;
            progress_.take(code, report);
            // JobFinished is the worker's last report; the summary follows
            // the job's last log line.
            waitForWorker();
            const std::string summary = progress_.summaryText();
            owner_.runLog().write(summary, 0);
            // When the program is ending, nobody is there to read a box.
            // Its details name the files that failed and why, which the
            // log (off by default) would otherwise be the only place for.
            if (!ending_) {
                seam().message(this, summaryBoxText(summary), QMessageBox::NoIcon, QMessageBox::Ok,
                               QString::fromStdString(progress_.failureDetails()));
            }
            closed_ = true;
            // A cancelled run ends as cancelled, its summary said.
            if (progress_.cancelled()) {
                ResourceDialog::reject();
            } else {
                accept();
            }
            break;
        }
        default:
            break;
    }
}

void CProgressDlg::showInfo() {
    info_->setText(infoText_);
    emit infoTextShown(infoText_);
}

void CProgressDlg::reject() {
    if (closed_) return;
    progress_.cancel();
    parameters_.cancelRequested.store(1);
    parameters_.cancelRequested.notify_all();
    session_.waitFor(std::chrono::milliseconds(1000));
    // The reports the worker posted meanwhile, its last among them once it
    // has ended: the summary is then shown and logged as after a whole run.
    QCoreApplication::sendPostedEvents(this, 0);
    if (closed_) return;
    // Still on its file: the summary waits for the worker's end, so that it
    // counts that file too.
    cancelSummaryPending_ = true;
    closed_ = true;
    ResourceDialog::reject();
}

void CProgressDlg::onWorkerFinished() {
    emit workerFinished();
    // Cancelled while the worker was on its file: the reports it posted
    // before its end are counted, and the summary given.
    if (cancelSummaryPending_) {
        QCoreApplication::sendPostedEvents(this, 0);
        if (cancelSummaryPending_) giveCancelSummary();
        return;
    }
    // A worker that died before its last report would leave the dialog
    // waiting for ever; say so and close instead of pretending success.
    // (Reports are posted to this dialog before the thread's end is, so a
    // JobFinished has been handled by now.)
    if (closed_ || finishedReport_ || workerFailure_.empty()) return;
    if (!ending_) {
        seam().message(this,
                       QStringLiteral("Anonymizing stopped early: %1")
                           .arg(QString::fromStdString(workerFailure_)),
                       QMessageBox::Critical);
    }
    closed_ = true;
    ResourceDialog::reject();
}
