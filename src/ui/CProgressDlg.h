// The modal dialog of one run: when first shown it copies the run's values
// from its owner, starts the worker thread that runs the AnonymizationJob,
// shows the progress of the reports that the job posts, logs and shows the
// summary and closes itself; Cancel asks the job to stop between two files.
// Constructed by the main dialog for each run; its records live until the
// worker has ended (the destructor waits for it).
#pragma once

#include <QEvent>
#include <QString>
#include <memory>

#include "JobTypes.h"
#include "ProgramFiles.h"
#include "ResourceDialog.h"
#include "RunProgress.h"
#include "RunSession.h"

class QLabel;
class QProgressBar;
class QPushButton;

// What a run takes from the window that starts it (the main dialog).
class RunOwner {
  public:
    virtual ~RunOwner() = default;
    // The values of the run, as listed in the main dialog's table.
    virtual Settings runValues() const = 0;
    // The choices kept beside config.dat.
    virtual ExtendedSettings runExtendedValues() const { return {}; }
    // The log the run writes to; it outlives every run.
    virtual LogWriter& runLog() = 0;
    // The program's files, of which the run uses the key file.
    virtual ProgramFiles runFiles() const { return ProgramFiles(); }
};

// A report posted by the worker: a copy of the record, delivered in posting
// order as the event WM_REPORT_BASE + code.
class ReportEvent : public QEvent {
  public:
    ReportEvent(int message, const JobReport& report)
        : QEvent(static_cast<QEvent::Type>(message)), report_(report) {}
    const JobReport& report() const { return report_; }
    int code() const { return static_cast<int>(type()) - WM_REPORT_BASE; }

  private:
    JobReport report_;
};

class CProgressDlg : public ResourceDialog, public ProgressWindow {
    Q_OBJECT
  public:
    CProgressDlg(RunOwner& owner, DialogSeam& seam, QWidget* parent = nullptr);
    ~CProgressDlg() override;

    // Worker thread: queues a copy of the report for the user-interface thread.
    void postReport(int message, const JobReport& report) override;

    // Whether the worker has been started and has ended.
    bool workerEnded() const;
    // Whether the worker has been started and has not ended yet.
    bool workerRunning() const;
    // Waits until the worker has ended (at once when none was started).
    void waitForWorker();
    // The program is asked to end: the job stops as after Cancel, but nothing
    // waits for it here. An open dialog then logs the summary of the files
    // handled, shows no box and closes itself once its worker has ended.
    // True while that end is still to come (the dialog's finished() or
    // workerFinished() follows); false when there is nothing to wait for.
    bool endRun();

    const QString& infoText() const { return infoText_; }
    const RunProgress& progress() const { return progress_; }
    const JobParameters& parameters() const { return parameters_; }

  signals:
    // The worker has ended (emitted on the user-interface thread).
    void workerFinished();
    // The text of control 1039 has been shown anew.
    void infoTextShown(const QString& text);

  public slots:
    // Cancel: the button, Escape and the window system's close request.
    void reject() override;

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private slots:
    void onWorkerFinished();

  private:
    void startRun();
    // Logs and shows the summary of a cancelled run.
    void giveCancelSummary();
    // The summary box's text: the summary, and without the profile what the
    // run did not do.
    QString summaryBoxText(const std::string& summary) const;
    void handleReport(int code, const JobReport& report);
    void showInfo();

    RunOwner& owner_;
    JobParameters parameters_;
    JobReport report_;
    std::unique_ptr<ProgressLogger> logger_;
    std::string workerFailure_;  // what ended the worker early, if anything
    bool finishedReport_ = false;
    RunSession session_;  // declared after the records its worker uses
    RunProgress progress_;
    QString infoText_;
    bool started_ = false;
    bool closed_ = false;  // ended by Cancel: later reports are not handled
    // Cancelled while the worker was on its file: the summary comes at its end.
    bool cancelSummaryPending_ = false;
    bool ending_ = false;  // ended by endRun(): the run's end shows nothing

    QPushButton* cancelButton_;
    QLabel* info_;
    QProgressBar* progressBar_;
};
