// The program's main window: the input and output paths, the three run
// flags and the new patient values, kept in the one Settings record of a
// program start (loaded from config.dat when the window opens, saved when it
// closes), and the commands that open the other dialogs and start a run.
// Owned by the program's entry; owns Settings, the log and the progress
// dialog of the latest run.
#pragma once

#include <QCursor>
#include <QIcon>
#include <QString>
#include <initializer_list>
#include <memory>
#include <string>

#include "CProgressDlg.h"
#include "ExtendedSettings.h"
#include "LogFile.h"
#include "ResourceDialog.h"
#include "Settings.h"

class CLinkStatic;
class QCheckBox;
class QLineEdit;
class QMenu;
class QMimeData;
class QPushButton;

class CAnonymizerDlg : public ResourceDialog, public RunOwner {
    Q_OBJECT
  public:
    // Edit limits, in characters.
    static constexpr int PathLimit = 1024;
    static constexpr int PatientNameLimit = 256;
    static constexpr int PatientIdLimit = 64;
    // The system command of "&About Obscurion...".
    static constexpr int AboutCommand = 16;

    explicit CAnonymizerDlg(DialogSeam& seam, QWidget* parent = nullptr);
    ~CAnonymizerDlg() override;

    // Data exchange: fill the controls from the members, or read them back
    // in the resource's order; reading stops at a refused value (false).
    void showMembers();
    bool readControls();

    // The commands of the window.
    void start();                    // 1000 "Start to anonymize"
    void browseInput();              // 1002
    void browseOutput();             // 1015
    void applyWriteInputToOutput();  // 1017
    void showAbout();                // 1003, 1008 and the system command 16
    void showOptions();              // 2, Escape and the close request
    void closeWindow();              // 1, and Enter
    void systemCommand(int command);
    // The desktop session ends, or the system asks the program to end: every
    // other window closes, a run is cancelled as Cancel does (its file in
    // hand is finished, the window stays responsive meanwhile), then the
    // settings are saved and the window closes, without asking anything.
    void endSession();

    // RunOwner
    Settings runValues() const override;
    ExtendedSettings runExtendedValues() const override;
    LogWriter& runLog() override { return log_; }
    ProgramFiles runFiles() const override { return files_; }

    Settings& settings() { return *settings_; }
    ExtendedSettings& extendedSettings() { return extended_; }
    LogFile& log() { return log_; }
    QMenu* systemMenu() const { return systemMenu_; }
    // The progress dialog of the latest run while its worker may still run.
    CProgressDlg* progressDialog() const { return progress_.get(); }

  public slots:
    void reject() override;
    void done(int result) override;

  protected:
    // Blocks until the worker of `progress`, a cancelled run's that is still
    // on its last file, has ended; called under the busy cursor.
    virtual void awaitWorker(CProgressDlg& progress);

    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Enter in a text field does nothing: no button is pressed for it.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void createControls();
    void browse(bool input);
    // The folder a chooser opens in: the first of `candidates` (paths, a
    // file or a new name standing for its folder) that exists and is
    // neither the working folder nor `avoided`, else the home folder.
    static QString chooserFolder(std::initializer_list<QString> candidates,
                                 const QString& avoided = {});
    // Start's checks of the input and output paths before a run; false, with
    // a message shown (or the user's No to creating the output folder), when
    // no run may start.
    bool checkPaths();
    // The input edit's changes reach the output while write-input-to-output is set.
    void inputEdited(const QString& text);
    void closing();
    // The end of endSession() once no worker runs any more.
    void finishSession();
    // Waits for the worker of a cancelled run that is still on its last file.
    void releaseProgressDialog();
    // Frees the progress dialog once it is closed and its worker has ended.
    void dropEndedProgressDialog();
    // Shows whether the basic profile is on, beside Start.
    void showProfileState();
    // How many of the input's own files the run would replace in place;
    // asks before such a run. False when the user says no.
    int filesReplacedInPlace() const;
    bool confirmReplacingOriginals();
    // The local path of a drop onto a path edit, or empty when it does not fit.
    QString droppedPath(QObject* edit, const QMimeData* data) const;

    // The bound members.
    std::string inputPath_;
    std::string outputPath_;
    int writeInputToOutput_ = 0;
    int overwriteExisting_ = 0;
    int singleFile_ = 0;
    int incrementPatientId_ = 0;
    int keyedPatientId_ = 0;  // kept in obscurion.conf
    std::string newPatientName_;
    std::string newPatientId_;
    QString lastFolder_;  // the folder of the last path a chooser gave

    const ProgramFiles files_;  // in the working directory
    std::unique_ptr<Settings> settings_;
    ExtendedSettings extended_;
    LogFile log_;
    bool logFailureShown_ = false;  // that the log could not be written
    std::unique_ptr<CProgressDlg> progress_;
    QIcon applicationIcon_;
    QCursor handCursor_;
    bool closed_ = false;
    bool quietReading_ = false;  // no message boxes while the session ends
    // endSession() has begun: it finishes once no worker runs any more.
    bool endingSession_ = false;
    // obscurion.conf could not be read at start: it is left as it is at exit.
    bool extendedUnreadable_ = false;

    QPushButton* closeButton_;
    QLineEdit* inputEdit_;
    QPushButton* inputBrowseButton_;
    QPushButton* startButton_;
    QLabel* profileState_;  // whether the basic profile is on, beside Start
    CLinkStatic* titleText_;
    CLinkStatic* titleIcon_;
    QLineEdit* outputEdit_;
    QPushButton* outputBrowseButton_;
    QCheckBox* singleFileCheck_;
    QCheckBox* writeInputToOutputCheck_;
    QCheckBox* overwriteCheck_;
    QPushButton* optionsButton_;
    QLineEdit* patientNameEdit_;
    QLineEdit* patientIdEdit_;
    QCheckBox* incrementCheck_;
    QCheckBox* keyedCheck_;
    QMenu* systemMenu_;
};
