#include "CAnonymizerDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <cstring>
#include <filesystem>

#include "CAboutBox.h"
#include "CFolderChooser.h"
#include "CLinkStatic.h"
#include "OptionDialog.h"
#include "SettingsFile.h"
#include "UiResources.h"

namespace {

QPushButton* iconButton(const QIcon& icon, const QString& text) {
    auto* button = new QPushButton;
    button->setIcon(icon);
    button->setIconSize(QSize(16, 16));
    // The button shows only its icon; its text names it for accessibility
    // and shows when the mouse rests on it.
    button->setAccessibleName(text);
    button->setToolTip(text);
    return button;
}

// The busy cursor for the time the window waits without handling events.
class BusyCursor {
  public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

CAnonymizerDlg::CAnonymizerDlg(DialogSeam& seam, QWidget* parent)
    : ResourceDialog(seam, 289, 204, parent, true) {
    setObjectName("CAnonymizerDlg");
    loadUiResources();
    applicationIcon_ = QIcon(":/icons/obscurion.png");
    createControls();

    // 1. The controls show the members at their construction values.
    showMembers();
    // 2. The system menu's item: the window manager's menu of the window
    // cannot take an item, so it is the window's context menu here.
    systemMenu_ = new QMenu(this);
    QAction* about = systemMenu_->addAction("&About Obscurion...");
    connect(about, &QAction::triggered, this, [this] { systemCommand(AboutCommand); });
    // 3. The settings of this start.
    settings_ = std::make_unique<Settings>();
    const SettingsResult loaded = loadSettings(*settings_, files_.config, true);
    if (!loaded.ok) {
        this->seam().message(this, QString::fromStdString(loaded.errorText), QMessageBox::Warning);
    }
    const SettingsResult extendedLoaded = loadExtendedSettings(extended_, files_.extendedConfig);
    if (!extendedLoaded.ok) {
        extendedUnreadable_ = true;
        this->seam().message(this, QString::fromStdString(extendedLoaded.errorText),
                             QMessageBox::Warning);
    }
    // 4. The hand cursor over the two title controls.
    handCursor_ = QCursor(Qt::PointingHandCursor);
    titleText_->setHandCursor(handCursor_);
    titleIcon_->setHandCursor(handCursor_);
    // 5. and 6. The icons.
    setWindowIcon(applicationIcon_);
    // 7. The bold title.
    titleText_->setFont(boldFont());
    // 8. The members from the settings.
    overwriteExisting_ = settings_->overwriteExisting;
    writeInputToOutput_ = settings_->writeInputToOutput;
    singleFile_ = settings_->singleFile;
    incrementPatientId_ = settings_->incrementPatientId;
    keyedPatientId_ = extended_.keyedPatientId;
    inputPath_ = settings_->inputPath;
    outputPath_ = settings_->outputPath;
    newPatientName_ = settings_->newPatientName;
    newPatientId_ = settings_->newPatientId;
    // 9. The log.
    log_.setLevel(logLevelFor(*settings_));
    log_.setFileName(files_.log.c_str());
    // 10. and 11.
    showMembers();
    showProfileState();
    setWindowTitle("Obscurion");
    // 12. The input field takes the focus: where the work starts.
    inputEdit_->setFocus();
    // The write-input-to-output rule holds from the start: with it on, the
    // output is the input, and its edit and button are locked.
    if (writeInputToOutput_) {
        outputPath_ = inputPath_;
        outputEdit_->setEnabled(false);
        outputBrowseButton_->setEnabled(false);
        showMembers();
    }
}

CAnonymizerDlg::~CAnonymizerDlg() {
    // Destroyed without having been closed (a test, or the program's end
    // without a close): the window's end still saves the settings.
    if (!closed_) closing();
}

void CAnonymizerDlg::createControls() {
    const QIcon cross(":/icons/cross.png");
    const QIcon wrench(":/icons/wrench.png");
    const QIcon folder(":/icons/folder.png");

    // Resource order; the tab order is set below.
    closeButton_ = place(iconButton(cross, "Close"), 1, 268, 7, 14, 14);
    inputEdit_ = place(new QLineEdit, 1001, 18, 43, 235, 14);
    inputBrowseButton_ = place(iconButton(folder, "Browse for the input"), 1002, 257, 43, 15, 14);
    startButton_ = place(new QPushButton("Start to anonymize"), 1000, 87, 184, 112, 14);
    // What a run will do, before it is started: the profile's state.
    profileState_ = place(new QLabel, 1042, 203, 187, 79, 8);
    auto* inputGroup = place(new QGroupBox("Input"), 0, 7, 30, 275, 43);
    titleText_ = place(new CLinkStatic("Obscurion"), 1003, 34, 7, 118, 10);
    titleIcon_ = place(new CLinkStatic, 1008, 7, 7, 21, 20);
    titleIcon_->setPixmap(applicationIcon_.pixmap(32, 32));
    titleIcon_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(new QLabel("Anonymize DICOM images"), 0, 36, 19, 84, 8);
    outputEdit_ = place(new QLineEdit, 1014, 18, 86, 235, 14);
    outputBrowseButton_ = place(iconButton(folder, "Browse for the output"), 1015, 257, 86, 15, 14);
    auto* outputGroup = place(new QGroupBox("Output"), 0, 7, 74, 275, 46);
    singleFileCheck_ = place(new QCheckBox(" anonymize a single file"), 1016, 21, 60, 89, 10);
    writeInputToOutputCheck_ =
        place(new QCheckBox(" write input to output "), 1017, 21, 102, 86, 10);
    overwriteCheck_ = place(new QCheckBox(" overwrite existing files"), 1018, 151, 102, 90, 10);
    optionsButton_ = place(iconButton(wrench, "Options"), 2, 249, 7, 14, 14);
    place(new QLabel("New Patient Name"), 0, 20, 133, 60, 8);
    patientNameEdit_ = place(new QLineEdit, 1004, 94, 131, 178, 14);
    place(new QLabel("New Patient ID\n Assoc"), 0, 20, 149, 76, 8);
    patientIdEdit_ = place(new QLineEdit, 1007, 94, 147, 178, 14);
    incrementCheck_ =
        place(new QCheckBox(" increment patient ID for every new patient that is recognized"), 1026,
              21, 165, 214, 10);
    keyedCheck_ = place(new QCheckBox(" keyed"), 1027, 248, 165, 32, 10);
    keyedCheck_->setToolTip(
        "New Patient ID followed by a code that the key in obscurion.key makes from the original "
        "Patient ID: the same patient gets the same ID in every run with that key");
    auto* patientGroup = place(new QGroupBox("Patient"), 0, 7, 121, 275, 58);
    // Group boxes frame the controls inside them; they lie beneath them.
    for (QGroupBox* group : {inputGroup, outputGroup, patientGroup}) group->lower();

    // Tab goes as the eye does, top to bottom and left to right; the input
    // field, which has the first focus, follows the two buttons at the top.
    setTabOrder({optionsButton_, closeButton_, inputEdit_, inputBrowseButton_, singleFileCheck_,
                 outputEdit_, outputBrowseButton_, writeInputToOutputCheck_, overwriteCheck_,
                 patientNameEdit_, patientIdEdit_, incrementCheck_, keyedCheck_, startButton_});
    // A screen reader names each control: the fields after their labels,
    // the rest after their texts.
    inputEdit_->setAccessibleName("Input");
    outputEdit_->setAccessibleName("Output");
    patientNameEdit_->setAccessibleName("New Patient Name");
    patientIdEdit_->setAccessibleName("New Patient ID");
    nameControlsByText();

    // No button is the default: Enter in a field does not end the program.
    // A button with the focus takes Enter, the close button among them.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setDefault(false);
        button->setAutoDefault(true);
    }

    connect(closeButton_, &QPushButton::clicked, this, &CAnonymizerDlg::closeWindow);
    connect(optionsButton_, &QPushButton::clicked, this, &CAnonymizerDlg::showOptions);
    connect(startButton_, &QPushButton::clicked, this, &CAnonymizerDlg::start);
    connect(inputBrowseButton_, &QPushButton::clicked, this, &CAnonymizerDlg::browseInput);
    connect(outputBrowseButton_, &QPushButton::clicked, this, &CAnonymizerDlg::browseOutput);
    connect(writeInputToOutputCheck_, &QCheckBox::clicked, this,
            &CAnonymizerDlg::applyWriteInputToOutput);
    // However the input changes (its button, typing, a drop), the output follows.
    connect(inputEdit_, &QLineEdit::textChanged, this, &CAnonymizerDlg::inputEdited);
    connect(titleText_, &CLinkStatic::clicked, this, &CAnonymizerDlg::showAbout);
    connect(titleIcon_, &CLinkStatic::clicked, this, &CAnonymizerDlg::showAbout);

    // Folders (and, for a single file, a file) dragged from the file manager.
    for (QLineEdit* edit : {inputEdit_, outputEdit_}) {
        edit->setAcceptDrops(true);
        edit->installEventFilter(this);
    }
}

void CAnonymizerDlg::showMembers() {
    showText(inputEdit_, inputPath_, PathLimit);
    showText(outputEdit_, outputPath_, PathLimit);
    writeInputToOutputCheck_->setChecked(writeInputToOutput_ != 0);
    overwriteCheck_->setChecked(overwriteExisting_ != 0);
    singleFileCheck_->setChecked(singleFile_ != 0);
    showText(patientNameEdit_, newPatientName_, PatientNameLimit);
    showText(patientIdEdit_, newPatientId_, PatientIdLimit);
    incrementCheck_->setChecked(incrementPatientId_ != 0);
    keyedCheck_->setChecked(keyedPatientId_ != 0);
}

bool CAnonymizerDlg::readControls() {
    auto readEdit = [this](QLineEdit* edit, std::string& value, int limit) {
        if (quietReading_) {
            if (edit->text().size() > limit) return false;
            value = edit->text().toStdString();
            return true;
        }
        return readText(edit, value, limit);
    };
    if (!readEdit(inputEdit_, inputPath_, PathLimit)) return false;
    if (!readEdit(outputEdit_, outputPath_, PathLimit)) return false;
    writeInputToOutput_ = writeInputToOutputCheck_->isChecked() ? 1 : 0;
    overwriteExisting_ = overwriteCheck_->isChecked() ? 1 : 0;
    singleFile_ = singleFileCheck_->isChecked() ? 1 : 0;
    if (!readEdit(patientNameEdit_, newPatientName_, PatientNameLimit)) return false;
    if (!readEdit(patientIdEdit_, newPatientId_, PatientIdLimit)) return false;
    incrementPatientId_ = incrementCheck_->isChecked() ? 1 : 0;
    keyedPatientId_ = keyedCheck_->isChecked() ? 1 : 0;
    return true;
}

void CAnonymizerDlg::start() {
    readControls();  // a refused value only stops the reading
    // Written to the input, a run has no other output, whatever the edit holds.
    if (writeInputToOutput_) outputPath_ = inputPath_;
    if (inputPath_.empty() || outputPath_.empty()) {
        seam().message(this, "No input or output selected!", QMessageBox::Critical);
        return;
    }
    if (!checkPaths()) return;
    if (!confirmReplacingOriginals()) return;
    // A cancelled run may still be finishing its file; two runs never overlap.
    releaseProgressDialog();
    progress_ = std::make_unique<CProgressDlg>(*this, seam(), this);
    connect(progress_.get(), &CProgressDlg::workerFinished, this,
            &CAnonymizerDlg::dropEndedProgressDialog, Qt::QueuedConnection);
    seam().exec(*progress_);
    // After a Cancel the worker may still be on its file: the dialog (and its
    // records) stay until it has ended.
    dropEndedProgressDialog();
    showMembers();
    // A log that could not be written (a full disk, a read-only folder) is
    // said once.
    if (const int error = log_.firstFailure(); error != 0 && !logFailureShown_) {
        logFailureShown_ = true;
        seam().message(this,
                       QString("Can't write the log file '%1': %2.")
                           .arg(QString::fromStdString(log_.fileName()),
                                QString::fromLocal8Bit(std::strerror(error))),
                       QMessageBox::Warning);
    }
}

void CAnonymizerDlg::releaseProgressDialog() {
    if (!progress_) return;
    if (progress_->workerRunning()) {
        // The window handles nothing meanwhile: the cursor says so.
        const BusyCursor busy;
        awaitWorker(*progress_);
    }
    // The dialog may still be on the call stack (the session ended while its
    // summary box was open): it is freed once control is back in the event loop.
    progress_.release()->deleteLater();
}

bool CAnonymizerDlg::checkPaths() {
    const auto refuse = [this](const QString& text) {
        seam().message(this, text, QMessageBox::Warning);
        return false;
    };
    const QString input = QString::fromStdString(inputPath_);
    const QString output = QString::fromStdString(outputPath_);

    const QFileInfo inputInfo(input);
    if (!inputInfo.exists()) return refuse(QString("The input '%1' does not exist.").arg(input));
    if (singleFile_ && !inputInfo.isFile())
        return refuse(QString("The input '%1' is not a file.").arg(input));
    if (!singleFile_ && !inputInfo.isDir())
        return refuse(QString("The input '%1' is not a folder.").arg(input));

    const QFileInfo outputInfo(output);
    if (singleFile_) {
        // An existing output is a file the run replaces by its rules, or a
        // folder the file goes into under its own name; a new one is a file
        // name in a folder that exists.
        if (outputInfo.exists()) return true;
        const QString folder = outputInfo.absolutePath();
        if (!QFileInfo(folder).isDir()) {
            return refuse(
                QString("The folder '%1' of the output '%2' does not exist.").arg(folder, output));
        }
        return true;
    }
    if (outputInfo.isDir()) return true;
    if (outputInfo.exists()) return refuse(QString("The output '%1' is not a folder.").arg(output));
    // A missing output folder is made as the folder chooser makes one, after
    // its question; its rules want an absolute path without a trailing '/'.
    QString folder = QDir::current().absoluteFilePath(output);
    while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
    CFolderChooser chooser(dialogTitle("Output folder").toStdString(),
                           "Choose a directory for the anonymized files", folder.toStdString(),
                           this, seam());
    return chooser.validateFolder(folder.toStdString()) == 0;
}

void CAnonymizerDlg::awaitWorker(CProgressDlg& progress) { progress.waitForWorker(); }

void CAnonymizerDlg::dropEndedProgressDialog() {
    if (progress_ && !progress_->isVisible() && progress_->workerEnded()) progress_.reset();
}

void CAnonymizerDlg::browseInput() { browse(true); }
void CAnonymizerDlg::browseOutput() { browse(false); }

void CAnonymizerDlg::browse(bool input) {
    readControls();  // a refused value only stops the reading
    const QString inputPath = QString::fromStdString(inputPath_);
    const QString outputPath = QString::fromStdString(outputPath_);
    if (singleFile_) {
        QString chosen;
        if (input) {
            // The file itself when it is still there, else where it was.
            const QFileInfo file(inputPath);
            const QString start = file.isFile() && file.absolutePath() != QDir::currentPath()
                                      ? file.absoluteFilePath()
                                      : chooserFolder({inputPath, lastFolder_});
            chosen = seam().chooseFile(this, dialogTitle("Input file"), start);
        } else {
            // The last output folder, and never the input's own: the
            // output there would be the input of the next folder run.
            const QFileInfo file(inputPath);
            const QString folder = chooserFolder(
                {outputPath, lastFolder_}, inputPath.isEmpty() ? QString() : file.absolutePath());
            const QString name = file.fileName();
            chosen = seam().chooseSaveFile(this, dialogTitle("Output file"),
                                           name.isEmpty() ? folder : folder + '/' + name);
        }
        if (!chosen.isEmpty()) {
            lastFolder_ = QFileInfo(chosen).absolutePath();
            (input ? inputPath_ : outputPath_) = chosen.toStdString();
            if (input && writeInputToOutput_) outputPath_ = inputPath_;
        }
        showMembers();
        return;
    }
    CFolderChooser chooser(
        dialogTitle(input ? "Input folder" : "Output folder").toStdString(),
        input ? "Choose a directory to scan" : "Choose a directory for the anonymized files",
        chooserFolder({input ? inputPath : outputPath, lastFolder_}).toStdString(), this, seam());
    if (chooser.DoModal() == 1) {
        lastFolder_ = QString::fromStdString(chooser.getPath());
        if (input) {
            inputPath_ = chooser.getPath();
            if (writeInputToOutput_) outputPath_ = inputPath_;
        } else {
            outputPath_ = chooser.getPath();
        }
    }
    showMembers();
}

QString CAnonymizerDlg::chooserFolder(std::initializer_list<QString> candidates,
                                      const QString& avoided) {
    for (const QString& candidate : candidates) {
        if (candidate.isEmpty()) continue;
        const QFileInfo info(QDir::current().absoluteFilePath(candidate));
        // A file stands for its folder, and so does a name not there yet.
        QString folder = QDir::cleanPath(info.absoluteFilePath());
        if (!info.isDir())
            folder = QFileInfo(info.absolutePath()).isDir() ? info.absolutePath() : QString();
        // The working folder is the program's own, with its key and mapping.
        if (folder.isEmpty() || folder == QDir::currentPath() || folder == avoided) continue;
        return folder;
    }
    return QDir::homePath();
}

void CAnonymizerDlg::inputEdited(const QString& text) {
    if (writeInputToOutputCheck_->isChecked()) showText(outputEdit_, text.toStdString(), PathLimit);
}

void CAnonymizerDlg::applyWriteInputToOutput() {
    readControls();
    // Set, the box makes the output the input from now on.
    if (writeInputToOutput_) outputPath_ = inputPath_;
    const bool enable = writeInputToOutput_ == 0;
    outputEdit_->setEnabled(enable);
    outputBrowseButton_->setEnabled(enable);
    showMembers();
}

void CAnonymizerDlg::showAbout() {
    CAboutBox about(seam(), this);
    seam().exec(about);
}

void CAnonymizerDlg::showOptions() {
    OptionDialog options(*settings_, log_, seam(), this, &extended_);
    seam().exec(options);
    showProfileState();
}

void CAnonymizerDlg::showProfileState() {
    const bool on = extended_.basicProfile != 0;
    profileState_->setText(on ? "Basic profile: on" : "Basic profile: off");
    profileState_->setToolTip(
        on ? QString("Every identifying attribute the DICOM basic profile lists is removed or "
                     "replaced, at every depth.")
           : QString("Only the 26 listed attributes are changed; turn on the basic profile in the "
                     "options to remove all identifying data."));
    profileState_->resize(std::max(profileState_->width(), profileState_->sizeHint().width()),
                          profileState_->height());
}

int CAnonymizerDlg::filesReplacedInPlace() const {
    if (!overwriteExisting_) return 0;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path input = fs::weakly_canonical(fs::path(inputPath_), error);
    if (error) return 0;
    const fs::path output = fs::weakly_canonical(fs::path(outputPath_), error);
    if (error) return 0;
    if (singleFile_) {
        // A file replaced by itself, or written into its own folder.
        return output == input || output == input.parent_path() ? 1 : 0;
    }
    if (output != input) return 0;
    // Each file goes to the output folder under its name, or at its path
    // below it with the sub-folders kept: those at the top are replaced,
    // or all of them.
    int count = 0;
    if (extended_.keepSubfolders) {
        for (auto it = fs::recursive_directory_iterator(
                 input, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file(error)) ++count;
    } else {
        for (auto it = fs::directory_iterator(input, error);
             !error && it != fs::directory_iterator(); it.increment(error))
            if (it->is_regular_file(error)) ++count;
    }
    return count;
}

bool CAnonymizerDlg::confirmReplacingOriginals() {
    const int count = filesReplacedInPlace();
    if (count == 0) return true;
    const QString text =
        count == 1
            ? QString("This run replaces the original file in place. Continue?")
            : QString("This run replaces the %1 original files in place. Continue?").arg(count);
    return seam().message(this, text, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void CAnonymizerDlg::closeWindow() {
    // Read, then end the standard way, which reads again; one refusal
    // (and one message) keeps the window open.
    if (!readControls()) return;
    if (!readControls()) return;
    accept();
}

void CAnonymizerDlg::systemCommand(int command) {
    if ((command & ~0xF) == AboutCommand) showAbout();
}

void CAnonymizerDlg::endSession() {
    if (endingSession_) return;  // asked again while a run ends
    endingSession_ = true;
    quietReading_ = true;
    readControls();
    // The dialogs open over this window (the options, a folder chooser, a
    // message box) close as if cancelled; their event loops end as the
    // calls that opened them return. The progress dialog ends with its run.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == this || window == progress_.get() || !window->isVisible()) continue;
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            dialog->reject();
        } else {
            window->close();
        }
    }
    if (progress_ && progress_->endRun()) {
        // The worker finishes its file while the event loop goes on. A
        // dialog that closes itself at the run's end may be freed before it
        // reports its worker's end, so either signal finishes the session.
        connect(progress_.get(), &CProgressDlg::workerFinished, this,
                &CAnonymizerDlg::finishSession, Qt::QueuedConnection);
        connect(progress_.get(), &QDialog::finished, this, &CAnonymizerDlg::finishSession,
                Qt::QueuedConnection);
        return;
    }
    finishSession();
}

void CAnonymizerDlg::finishSession() {
    // A dialog closed by Cancel meanwhile may have left its worker on its file.
    if (closed_ || (progress_ && progress_->workerRunning())) return;
    done(QDialog::Accepted);
}

Settings CAnonymizerDlg::runValues() const {
    // The members as the Start command read them; the rest as stored (the
    // options dialog writes its values straight into the settings).
    Settings values = *settings_;
    values.inputPath = inputPath_;
    values.outputPath = outputPath_;
    values.overwriteExisting = overwriteExisting_;
    values.singleFile = singleFile_;
    values.incrementPatientId = incrementPatientId_;
    values.newPatientName = newPatientName_;
    values.newPatientId = newPatientId_;
    return values;
}

ExtendedSettings CAnonymizerDlg::runExtendedValues() const {
    ExtendedSettings values = extended_;
    values.keyedPatientId = keyedPatientId_;
    return values;
}

void CAnonymizerDlg::reject() { showOptions(); }

void CAnonymizerDlg::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    // The window system's request to close acts as Escape: the options.
    event->ignore();
    showOptions();
}

void CAnonymizerDlg::done(int result) {
    if (!closed_) closing();
    ResourceDialog::done(result);
}

void CAnonymizerDlg::closing() {
    closed_ = true;
    // The worker of a cancelled run writes its last lines first.
    releaseProgressDialog();
    settings_->overwriteExisting = overwriteExisting_;
    settings_->writeInputToOutput = writeInputToOutput_;
    settings_->singleFile = singleFile_;
    settings_->incrementPatientId = incrementPatientId_;
    settings_->inputPath = inputPath_;
    settings_->outputPath = outputPath_;
    settings_->newPatientName = newPatientName_;
    settings_->newPatientId = newPatientId_;
    extended_.keyedPatientId = keyedPatientId_;
    const SettingsResult saved = saveSettings(*settings_, files_.config);
    if (!saved.ok && !quietReading_) {
        seam().message(this, QString::fromStdString(saved.errorText), QMessageBox::Warning);
    }
    // The second file is written only once one of its choices has been
    // switched on: a user who never touches them keeps config.dat alone. One
    // that could not be read is the user's to mend and is never overwritten.
    if (!extendedUnreadable_ &&
        (extended_ != ExtendedSettings{} || std::filesystem::exists(files_.extendedConfig))) {
        const SettingsResult extendedSaved = saveExtendedSettings(extended_, files_.extendedConfig);
        if (!extendedSaved.ok && !quietReading_) {
            seam().message(this, QString::fromStdString(extendedSaved.errorText),
                           QMessageBox::Warning);
        }
    }
}

void CAnonymizerDlg::contextMenuEvent(QContextMenuEvent* event) {
    systemMenu_->popup(event->globalPos());
    event->accept();
}

QString CAnonymizerDlg::droppedPath(QObject* edit, const QMimeData* data) const {
    if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
    const QUrl url = data->urls().front();
    if (!url.isLocalFile()) return {};
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    const bool fileAllowed = edit == inputEdit_ && singleFileCheck_->isChecked();
    if (info.isDir() || (fileAllowed && info.isFile())) {
        // A folder path is given without its trailing separator, as typed.
        QString cleaned = path;
        while (cleaned.size() > 1 && cleaned.endsWith('/')) cleaned.chop(1);
        if (cleaned.size() <= PathLimit) return cleaned;
    }
    return {};
}

void CAnonymizerDlg::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        qobject_cast<QLineEdit*>(focusWidget())) {
        event->accept();
        return;
    }
    ResourceDialog::keyPressEvent(event);
}

bool CAnonymizerDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == inputEdit_ || watched == outputEdit_) {
        auto* edit = static_cast<QLineEdit*>(watched);
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (edit->isEnabled() && !droppedPath(watched, drag->mimeData()).isEmpty()) {
                    drag->acceptProposedAction();
                } else {
                    drag->ignore();
                }
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QString path = droppedPath(watched, drop->mimeData());
                if (edit->isEnabled() && !path.isEmpty()) {
                    edit->setText(path);
                    drop->acceptProposedAction();
                } else {
                    drop->ignore();
                }
                return true;
            }
            default:
                break;
        }
    }
    return ResourceDialog::eventFilter(watched, event);
}
