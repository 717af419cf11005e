// The leak check: what it notes in a source, and what it finds in an output.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "BasicProfile.h"
#include "LeakCheck.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(LeakCheck, FindsAPlantedNameAsAWholeWordInAnyCase) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    ASSERT_EQ(leaks.findIn(d), std::nullopt);

    // Body Part Examined is not in the table: a name written there is found.
    d.putAndInsertString(DCM_BodyPartExamined, "QUIXOTE");
    const auto hit = leaks.findIn(d);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NE(hit->find("BodyPartExamined"), std::string::npos) << *hit;
    // A part of a longer word is no hit; an original UID is, inside a list.
    d.putAndInsertString(DCM_BodyPartExamined, "QUIXOTESQUE");
    EXPECT_EQ(leaks.findIn(d), std::nullopt);
    d.putAndInsertString(DCM_ImageComments, ("see " + phi.seriesUid + " too").c_str());
    EXPECT_TRUE(leaks.findIn(d).has_value());
    // A value the output holds by right is not searched for.
    leaks.allow(phi.seriesUid);
    EXPECT_EQ(leaks.findIn(d), std::nullopt);
}

// Real files repeat vendor values of their private blocks, and clinical text
// of their descriptions, in attributes that rightly stay: neither is a leak.

TEST(LeakCheck, VendorValuesAndClinicalTextKeptElsewhereAreNoLeak) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    auto* model = new DcmLongString(DcmTag(0x0029, 0x1011, DcmVR(EVR_LO)));
    model->putString("LightSpeed Ultra");
    d.insert(model, OFTrue);
    auto* tilt = new DcmDecimalString(DcmTag(0x0029, 0x1012, DcmVR(EVR_DS)));
    tilt->putString("0.000000");
    d.insert(tilt, OFTrue);
    d.putAndInsertString(DCM_ManufacturerModelName, "LightSpeed Ultra");
    d.putAndInsertString(DCM_GantryDetectorTilt, "0.000000");
    d.putAndInsertString(DCM_SeriesDescription, "WHOLE BODY");
    d.putAndInsertString(DCM_BodyPartExamined, "WHOLE BODY");

    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    EXPECT_EQ(leaks.findIn(d), std::nullopt);

    // Text that only a removed attribute held is searched for all the same,
    // and so is a name, wherever else the source held it.
    d.putAndInsertString(DCM_ImageType, "KNEE OF ALONSO AFTER THE WINDMILL");
    EXPECT_TRUE(leaks.findIn(d).has_value());
    d.putAndInsertString(DCM_ImageType, "ORIGINAL");
    PhiFile named;
    DcmDataset& n = *named.file.getDataset();
    n.putAndInsertString(DCM_BodyPartExamined, "QUIXOTE");
    LeakCheck nameLeaks;
    nameLeaks.collect(n, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(n);
    EXPECT_TRUE(nameLeaks.findIn(n).has_value());
}

// As many items in one sequence as a file may hold, each with a UID of its
// own: the leak check notes them all, the profile gives each item its new
// UID in its place, and the search of the result goes through every item.

}  // namespace
