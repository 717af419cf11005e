// The options dialog: the two logging flags, the six switches of the DICOM
// attribute groups and the two replacement names for the referring physician
// and the institution. It edits working copies of those Settings fields and
// writes them back, together with the log's level, only when closed with OK.
// Constructed by the main dialog for one showing; the main dialog owns the
// Settings record and the log that it writes to.
#pragma once

#include <string>

#include "ExtendedSettings.h"
#include "LogFile.h"
#include "ResourceDialog.h"
#include "Settings.h"

class QCheckBox;
class QLabel;
class QPushButton;

class OptionDialog : public ResourceDialog {
    Q_OBJECT
  public:
    // `extended`: the choices kept beside config.dat (the profile's switches);
    // without it the dialog keeps its own, which nobody reads.
    OptionDialog(Settings& settings, LogFile& log, DialogSeam& seam, QWidget* parent = nullptr,
                 ExtendedSettings* extended = nullptr);

  public slots:
    // OK (button 1 and Enter): stores the values and the log level, then closes.
    void accept() override;

  private:
    void createControls();
    // Data exchange: fill the check boxes from the members, or read them
    // back; there are no limits, so reading cannot fail.
    void showMembers();
    void readControls();

    // The commands of the window.
    void applyLoggingRule();      // 1023, and at initialisation
    void applyProfileRule();      // 1036, and at initialisation
    void applyPhysiciansRule();   // 1027
    void applyInstitutionRule();  // 1030
    void viewLogFile();           // 1029
    void choosePixelRules();      // 1041
    void showPixelRules();
    void editPhysiciansName();   // 1031
    void editInstitutionName();  // 1032
    void editValue(const char* caption, std::string& value);

    Settings& settings_;
    LogFile& log_;
    ExtendedSettings ownExtended_;
    ExtendedSettings& extended_;

    // Working copies of the Settings fields of the same names.
    std::string physiciansName_;
    std::string institutionName_;
    int loggingEnabled_ = 0;
    int verboseLogging_ = 0;
    int anonymizeAccessionNumber_ = 0;
    int changeBirthDate_ = 0;
    int anonymizePhysicians_ = 0;
    int anonymizeInstitution_ = 0;
    int anonymizeComments_ = 0;
    int setAllDatesToCurrent_ = 0;
    int basicProfile_ = 0;  // of ExtendedSettings
    int keepIntervals_ = 0;
    int pixelCheck_ = 1;
    std::string pixelRules_;
    int keepSubfolders_ = 0;
    int mappingFile_ = 0;

    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QCheckBox* loggingCheck_;
    QCheckBox* verboseCheck_;
    QCheckBox* physiciansCheck_;
    QCheckBox* birthDateCheck_;
    QCheckBox* institutionCheck_;
    QPushButton* physiciansEditButton_;
    QPushButton* institutionEditButton_;
    QCheckBox* commentsCheck_;
    QCheckBox* datesCheck_;
    QPushButton* viewLogButton_;
    QCheckBox* accessionNumberCheck_;
    QCheckBox* basicProfileCheck_;
    QCheckBox* keepIntervalsCheck_;
    QCheckBox* pixelCheckCheck_;
    QPushButton* pixelRulesButton_;
    QCheckBox* keepSubfoldersCheck_;
    QCheckBox* mappingFileCheck_;
    QLabel* titleText_;
};
