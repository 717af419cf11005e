#include "OptionDialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "CValueInputDlg.h"

namespace {

void showCheck(QCheckBox* box, int flag) { box->setChecked(flag != 0); }
int readCheck(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

}  // namespace

OptionDialog::OptionDialog(Settings& settings, LogFile& log, DialogSeam& seam, QWidget* parent,
                           ExtendedSettings* extended)
    : ResourceDialog(seam, 211, 183, parent),
      settings_(settings),
      log_(log),
      extended_(extended ? *extended : ownExtended_) {
    setWindowTitle(dialogTitle("Options"));
    setObjectName("OptionDialog");
    createControls();
    titleText_->setFont(boldFont());

    loggingEnabled_ = settings_.loggingEnabled;
    verboseLogging_ = settings_.verboseLogging;
    anonymizeAccessionNumber_ = settings_.anonymizeAccessionNumber;
    changeBirthDate_ = settings_.changeBirthDate;
    anonymizeComments_ = settings_.anonymizeComments;
    setAllDatesToCurrent_ = settings_.setAllDatesToCurrent;
    anonymizePhysicians_ = settings_.anonymizePhysicians;
    physiciansName_ = settings_.physiciansName;
    anonymizeInstitution_ = settings_.anonymizeInstitution;
    institutionName_ = settings_.institutionName;
    basicProfile_ = extended_.basicProfile;
    keepIntervals_ = extended_.keepIntervals;
    pixelCheck_ = extended_.pixelCheck;
    pixelRules_ = extended_.pixelRules;
    keepSubfolders_ = extended_.keepSubfolders;
    mappingFile_ = extended_.mappingFile;
    showMembers();
    // Only the logging and profile rules run here: the two "edit" buttons
    // start enabled whatever their boxes show, until those boxes are clicked.
    applyLoggingRule();
    applyProfileRule();
    okButton_->setFocus();
}

void OptionDialog::createControls() {
    // Resource order; the tab order is set below.
    okButton_ = place(new QPushButton("OK"), 1, 50, 165, 50, 14);
    cancelButton_ = place(new QPushButton("Cancel"), 2, 112, 165, 50, 14);
    auto* loggingGroup = place(new QGroupBox("Logging"), 0, 7, 24, 197, 40);
    auto* dicomGroup = place(new QGroupBox("DICOM"), 0, 7, 65, 197, 117);
    loggingCheck_ = place(new QCheckBox(" Enable logging"), 1023, 16, 37, 95, 10);
    verboseCheck_ = place(new QCheckBox(" Verbose logging mode"), 1012, 16, 48, 178, 10);
    physiciansCheck_ =
        place(new QCheckBox(" Anonymize all physicians data"), 1027, 16, 100, 137, 11);
    birthDateCheck_ =
        place(new QCheckBox(" Change birthsdate to January, 1st"), 1028, 16, 123, 181, 10);
    institutionCheck_ = place(new QCheckBox(" Anonymize institution data"), 1030, 16, 112, 136, 10);
    physiciansEditButton_ = place(new QPushButton("edit"), 1031, 159, 100, 36, 11);
    institutionEditButton_ = place(new QPushButton("edit"), 1032, 159, 112, 36, 11);
    commentsCheck_ =
        place(new QCheckBox(" Anonymize all comments (pat, study, series)"), 1033, 16, 89, 174, 10);
    datesCheck_ = place(new QCheckBox(" Set all dates to current date"), 1034, 16, 134, 180, 10);
    viewLogButton_ = place(new QPushButton("view log file"), 1029, 142, 37, 56, 11);
    accessionNumberCheck_ =
        place(new QCheckBox(" Anonymize Accession Number"), 1035, 16, 78, 181, 10);
    titleText_ = place(new QLabel("Obscurion - Options"), 1003, 7, 7, 170, 15);
    // The profile goes beyond the groups above: last in the "DICOM" group.
    basicProfileCheck_ =
        place(new QCheckBox(" Remove all other identifying data (DICOM basic profile)"), 1036, 16,
              145, 181, 10);
    // A choice within the profile, right below it.
    keepIntervalsCheck_ =
        place(new QCheckBox(" Keep date intervals (dates moved back per patient)"), 1039, 16, 156,
              181, 10);
    pixelCheckCheck_ = place(new QCheckBox(" Find and blank the patient's identity in the pixels"),
                             1040, 16, 167, 181, 10);
    // The region rules' file, beside the pixel check.
    pixelRulesButton_ = place(new QPushButton("rules..."), 1041, 159, 167, 36, 11);
    // Where outputs go and what links them back: a group of their own below
    // "DICOM", the window and its buttons moved down to make room.
    auto* outputGroup = place(new QGroupBox("Output"), 0, 7, 183, 197, 40);
    keepSubfoldersCheck_ =
        place(new QCheckBox(" Keep the input's sub-folders in the output folder"), 1037, 16, 196,
              181, 10);
    mappingFileCheck_ =
        place(new QCheckBox(" Write a mapping of original and new IDs"), 1038, 16, 208, 181, 10);
    mappingFileCheck_->setToolTip(
        QString("One row per written file, added to %1 beside the log: original and new Patient "
                "ID and Study Instance UID, input and output path. It identifies patients and "
                "is readable by you only.")
            .arg(MappingFileName));
    const int lower = units().y(63);
    setFixedHeight(height() + lower);
    for (QPushButton* button : {okButton_, cancelButton_}) {
        button->move(button->x(), button->y() + lower);
    }
    // Group boxes frame the controls inside them; they lie beneath them.
    for (QGroupBox* group : {loggingGroup, dicomGroup, outputGroup}) group->lower();
    // The profile's box is the widest text: the window grows to fit it, the
    // groups with it, the buttons on the right keep their margin and OK and
    // Cancel stay centred.
    const int extra = basicProfileCheck_->geometry().right() + units().x(14) - width();
    if (extra > 0) {
        setFixedWidth(width() + extra);
        for (QGroupBox* group : {loggingGroup, dicomGroup, outputGroup}) {
            group->resize(group->width() + extra, group->height());
        }
        for (QPushButton* right :
             {viewLogButton_, physiciansEditButton_, institutionEditButton_, pixelRulesButton_}) {
            right->move(right->x() + extra, right->y());
        }
        for (QPushButton* button : {okButton_, cancelButton_}) {
            button->move(button->x() + extra / 2, button->y());
        }
    }

    // The rules button sits right of the pixel check's text: the window
    // grows again where that text would run under it.
    const int overlap = pixelCheckCheck_->x() + pixelCheckCheck_->sizeHint().width() +
                        units().x(3) - pixelRulesButton_->x();
    if (overlap > 0) {
        setFixedWidth(width() + overlap);
        for (QGroupBox* group : {loggingGroup, dicomGroup, outputGroup}) {
            group->resize(group->width() + overlap, group->height());
        }
        for (QPushButton* right :
             {viewLogButton_, physiciansEditButton_, institutionEditButton_, pixelRulesButton_}) {
            right->move(right->x() + overlap, right->y());
        }
        for (QPushButton* button : {okButton_, cancelButton_}) {
            button->move(button->x() + overlap / 2, button->y());
        }
    }
    pixelCheckCheck_->resize(pixelRulesButton_->x() - units().x(2) - pixelCheckCheck_->x(),
                             pixelCheckCheck_->height());

    okButton_->setDefault(true);

    // Tab goes as the eye does, top to bottom and left to right, and from
    // OK, which has the first focus, on to Cancel and the top again.
    setTabOrder({loggingCheck_, viewLogButton_, verboseCheck_, accessionNumberCheck_,
                 commentsCheck_, physiciansCheck_, physiciansEditButton_, institutionCheck_,
                 institutionEditButton_, birthDateCheck_, datesCheck_, basicProfileCheck_,
                 keepIntervalsCheck_, pixelCheckCheck_, pixelRulesButton_, keepSubfoldersCheck_,
                 mappingFileCheck_, okButton_, cancelButton_});
    // A screen reader names each control; the buttons beside a box say what
    // they are for, the rest are named after their texts.
    physiciansEditButton_->setAccessibleName("Edit the physicians' name");
    institutionEditButton_->setAccessibleName("Edit the institution's name");
    pixelRulesButton_->setAccessibleName("Choose the region rules");
    nameControlsByText();

    connect(okButton_, &QPushButton::clicked, this, &OptionDialog::accept);
    connect(cancelButton_, &QPushButton::clicked, this, &OptionDialog::reject);
    connect(loggingCheck_, &QCheckBox::clicked, this, &OptionDialog::applyLoggingRule);
    connect(basicProfileCheck_, &QCheckBox::clicked, this, &OptionDialog::applyProfileRule);
    connect(keepIntervalsCheck_, &QCheckBox::clicked, this, &OptionDialog::applyProfileRule);
    connect(physiciansCheck_, &QCheckBox::clicked, this, &OptionDialog::applyPhysiciansRule);
    connect(institutionCheck_, &QCheckBox::clicked, this, &OptionDialog::applyInstitutionRule);
    connect(viewLogButton_, &QPushButton::clicked, this, &OptionDialog::viewLogFile);
    connect(pixelRulesButton_, &QPushButton::clicked, this, &OptionDialog::choosePixelRules);
    connect(physiciansEditButton_, &QPushButton::clicked, this, &OptionDialog::editPhysiciansName);
    connect(institutionEditButton_, &QPushButton::clicked, this,
            &OptionDialog::editInstitutionName);
}

void OptionDialog::showMembers() {
    showCheck(loggingCheck_, loggingEnabled_);
    showCheck(verboseCheck_, verboseLogging_);
    showCheck(accessionNumberCheck_, anonymizeAccessionNumber_);
    showCheck(birthDateCheck_, changeBirthDate_);
    showCheck(physiciansCheck_, anonymizePhysicians_);
    showCheck(institutionCheck_, anonymizeInstitution_);
    showCheck(commentsCheck_, anonymizeComments_);
    showCheck(datesCheck_, setAllDatesToCurrent_);
    showCheck(basicProfileCheck_, basicProfile_);
    showCheck(keepIntervalsCheck_, keepIntervals_);
    showCheck(pixelCheckCheck_, pixelCheck_);
    showCheck(keepSubfoldersCheck_, keepSubfolders_);
    showCheck(mappingFileCheck_, mappingFile_);
    showPixelRules();
}

void OptionDialog::showPixelRules() {
    pixelRulesButton_->setToolTip(
        pixelRules_.empty()
            ? QString("Region rules: rectangles blanked in the pixels of the devices a rule file "
                      "names (CTP's DicomPixelAnonymizer script or a pydicom deid recipe). None "
                      "chosen.")
            : QString("Region rules from %1.").arg(QString::fromStdString(pixelRules_)));
}

void OptionDialog::choosePixelRules() {
    const QString start = QString::fromStdString(pixelRules_);
    const QString chosen = seam().chooseFile(this, "Region rules", start);
    if (!chosen.isEmpty()) {
        pixelRules_ = chosen.toStdString();
    } else if (!pixelRules_.empty() &&
               seam().message(this, QString("Stop using the region rules in '%1'?").arg(start),
                              QMessageBox::Question,
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        pixelRules_.clear();
    }
    showPixelRules();
}

void OptionDialog::readControls() {
    loggingEnabled_ = readCheck(loggingCheck_);
    verboseLogging_ = readCheck(verboseCheck_);
    anonymizeAccessionNumber_ = readCheck(accessionNumberCheck_);
    changeBirthDate_ = readCheck(birthDateCheck_);
    anonymizePhysicians_ = readCheck(physiciansCheck_);
    anonymizeInstitution_ = readCheck(institutionCheck_);
    anonymizeComments_ = readCheck(commentsCheck_);
    setAllDatesToCurrent_ = readCheck(datesCheck_);
    basicProfile_ = readCheck(basicProfileCheck_);
    keepIntervals_ = readCheck(keepIntervalsCheck_);
    pixelCheck_ = readCheck(pixelCheckCheck_);
    keepSubfolders_ = readCheck(keepSubfoldersCheck_);
    mappingFile_ = readCheck(mappingFileCheck_);
}

void OptionDialog::applyLoggingRule() {
    readControls();
    // A disabled verbose box keeps its state; the level ignores it while
    // logging is off.
    const bool enable = loggingEnabled_ != 0;
    verboseCheck_->setEnabled(enable);
    viewLogButton_->setEnabled(enable);
    showMembers();
}

void OptionDialog::applyProfileRule() {
    readControls();
    // Like the verbose box, a disabled intervals box keeps its state; the run
    // ignores it while the profile is off.
    keepIntervalsCheck_->setEnabled(basicProfile_ != 0);
    pixelCheckCheck_->setEnabled(basicProfile_ != 0);
    // Intervals kept move every date back, the birth date too: the two
    // date boxes have no say then, and show it.
    const bool datesMoved = basicProfile_ != 0 && keepIntervals_ != 0;
    datesCheck_->setEnabled(!datesMoved);
    birthDateCheck_->setEnabled(!datesMoved);
    showMembers();
}

void OptionDialog::applyPhysiciansRule() {
    readControls();
    physiciansEditButton_->setEnabled(anonymizePhysicians_ != 0);
    showMembers();
}

void OptionDialog::applyInstitutionRule() {
    readControls();
    institutionEditButton_->setEnabled(anonymizeInstitution_ != 0);
    showMembers();
}

void OptionDialog::viewLogFile() {
    const std::string& name = log_.fileName();
    if (name.empty()) return;
    // The log lies where it is written: a relative name is resolved against
    // the working directory, as each write of the log does.
    const QString path = QDir::current().absoluteFilePath(QFile::decodeName(name.c_str()));
    // Either way the user learns where the log is, to look for it there.
    if (!QFileInfo::exists(path)) {
        seam().message(this,
                       QString("The log file '%1' does not exist yet: it is written when logging "
                               "is on and a run has started.")
                           .arg(path),
                       QMessageBox::Information);
        return;
    }
    if (!seam().openUrl(QUrl::fromLocalFile(path))) {
        seam().message(this,
                       QString("The log file '%1' could not be opened: no program for it is "
                               "known to the desktop.")
                           .arg(path),
                       QMessageBox::Warning);
    }
}

void OptionDialog::editPhysiciansName() { editValue("Physicians Name", physiciansName_); }

void OptionDialog::editInstitutionName() { editValue("Institution Name", institutionName_); }

void OptionDialog::editValue(const char* caption, std::string& value) {
    CValueInputDlg input(seam(), this);
    input.setCaption(caption);
    input.setValue(value);
    // Only the working copy changes; Settings waits for this dialog's OK.
    if (seam().exec(input) == QDialog::Accepted) value = input.value();
}

void OptionDialog::accept() {
    readControls();
    settings_.loggingEnabled = loggingEnabled_;
    settings_.verboseLogging = verboseLogging_;
    settings_.anonymizeAccessionNumber = anonymizeAccessionNumber_;
    settings_.changeBirthDate = changeBirthDate_;
    settings_.anonymizeComments = anonymizeComments_;
    settings_.setAllDatesToCurrent = setAllDatesToCurrent_;
    settings_.anonymizePhysicians = anonymizePhysicians_;
    settings_.physiciansName = physiciansName_;
    settings_.anonymizeInstitution = anonymizeInstitution_;
    settings_.institutionName = institutionName_;
    extended_.basicProfile = basicProfile_;
    extended_.keepIntervals = keepIntervals_;
    extended_.pixelCheck = pixelCheck_;
    extended_.pixelRules = pixelRules_;
    extended_.keepSubfolders = keepSubfolders_;
    extended_.mappingFile = mappingFile_;
    log_.setLevel(logLevelFor(settings_));
    ResourceDialog::accept();
}
