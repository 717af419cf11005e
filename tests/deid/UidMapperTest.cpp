// New UIDs from a key.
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

#include "ProfileTestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Tests that a new UID follows from the key and the old UID alone, and that changing either
// changes the result.
TEST(UidMapper, SameUidSameKeySameNewUidOtherKeyOtherUid) {
    UidMapper mapper(testKey());
    // HMAC-SHA-256 under the key 01 02 ... 20, first 128 bits, in decimal.
    EXPECT_EQ(mapper.map("1.2.840.113619.2.55.3.1"),
              "2.25.208244159445876602352102015406243147393");
    // The second mapper is freshly built, so the result cannot rest on earlier calls.
    EXPECT_EQ(mapper.map("1.2.840.113619.2.55.3.1"),
              UidMapper(testKey()).map("1.2.840.113619.2.55.3.1"));
    EXPECT_NE(mapper.map("1.2.840.113619.2.55.3.1"), mapper.map("1.2.840.113619.2.55.3.2"));
    EXPECT_NE(mapper.map("1.2.3"), UidMapper(testKey(2)).map("1.2.3"));
    // DICOM allows a UID 64 characters. A 128-bit number has at most 39 digits, so with the prefix
    // 2.25. the result stays within 44.
    EXPECT_LE(mapper.map(std::string(64, '9')).size(), 64u);
}

}  // namespace
