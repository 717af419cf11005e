// The test peer itself: Orthanc started on its own ports holds what DCMTK's
// storescu stores, its REST API says so, and it keeps it across a restart.
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "OrthancPeer.h"

namespace {

using namespace net_testing;
using testing_support::TempDir;
using testing_support::writeDicom;
using testing_support::net::waitUntil;

TEST(OrthancPeer, HoldsWhatStorescuStoresAcrossARestart) {
    OrthancPeer orthanc("PEERTEST");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    EXPECT_EQ(orthanc.instanceCount(), 0u);

    TempDir input;
    const std::string study = newUid();
    writeDicom(input / "a.dcm", studyInstance("PAT-1", "ACC-1", study));
    ASSERT_EQ(runQuietly("storescu -aec PEERTEST 127.0.0.1 " + std::to_string(orthanc.dicomPort()) +
                         " " + testing_support::quoted((input / "a.dcm").string())),
              0)
        << orthanc.logText();

    ASSERT_TRUE(waitUntil([&] { return orthanc.instanceCount() == 1; })) << orthanc.logText();
    auto tags = orthanc.tags(orthanc.instances().front());
    EXPECT_EQ(tags["PatientID"], "PAT-1");
    EXPECT_EQ(tags["AccessionNumber"], "ACC-1");
    EXPECT_EQ(tags["StudyInstanceUID"], study);

    orthanc.stop();
    EXPECT_FALSE(httpGet(orthanc.httpPort(), "/system").has_value());
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    EXPECT_EQ(orthanc.instanceCount(), 1u);
}

}  // namespace
