// A data set full of identifying values at every depth, and what the tests
// of the basic profile need around it.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<unsigned char> testKey(unsigned char first = 1) {
    std::vector<unsigned char> key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<unsigned char>(first + i));
    return key;
}

// A study of one patient, with identifying values at the top level, in
// nested sequences three levels deep, in a private block, and in UIDs.
struct PhiFile {
    DcmFileFormat file;
    std::string studyUid = "1.2.826.0.1.3680043.2.1125.20010203.1";
    std::string seriesUid = "1.2.826.0.1.3680043.2.1125.20010203.2";
    std::string instanceUid = "1.2.826.0.1.3680043.2.1125.20010203.3";
    std::string referencedUid = "1.2.826.0.1.3680043.2.1125.20010203.4";
    std::string pixels = std::string(64, '\x5a');

    PhiFile() {
        DcmDataset& d = *file.getDataset();
        d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        d.putAndInsertString(DCM_SOPInstanceUID, instanceUid.c_str());
        d.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
        d.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
        d.putAndInsertString(DCM_PatientName, "Quixote^Alonso^Quijano");
        d.putAndInsertString(DCM_PatientID, "LM-884213");
        d.putAndInsertString(DCM_PatientAddress, "12 Calle Mayor, Argamasilla");
        d.putAndInsertString(DCM_PatientTelephoneNumbers, "555-013-7788");
        d.putAndInsertString(DCM_StudyDescription, "Knee of Alonso after the windmill");
        d.putAndInsertString(DCM_OperatorsName, "Panza^Sancho");
        d.putAndInsertString(DCM_StationName, "ROCINANTE01");
        d.putAndInsertString(DCM_StudyTime, "101112");
        d.putAndInsertString(DCM_Rows, "8");
        d.putAndInsertString(DCM_Columns, "8");
        d.putAndInsertString(DCM_BitsAllocated, "8");
        d.putAndInsertString(DCM_BodyPartExamined, "KNEE");
        // Request Attributes > Referenced Study > Referenced Patient names, three levels.
        DcmItem* request = nullptr;
        d.findOrCreateSequenceItem(DCM_RequestAttributesSequence, request, -2);
        request->putAndInsertString(DCM_RequestedProcedureDescription, "Dulcinea consult");
        DcmItem* level2 = nullptr;
        request->findOrCreateSequenceItem(DCM_ReferencedStudySequence, level2, -2);
        level2->putAndInsertString(DCM_ReferencedSOPInstanceUID, referencedUid.c_str());
        DcmItem* level3 = nullptr;
        level2->findOrCreateSequenceItem(DCM_ReferencedPatientSequence, level3, -2);
        level3->putAndInsertString(DCM_PatientName, "Quixote^Alonso");
        level3->putAndInsertString(DCM_PatientID, "LM-884213");
        // References to another image of the study (kept, with new UIDs).
        DcmItem* image = nullptr;
        d.findOrCreateSequenceItem(DCM_ReferencedImageSequence, image, -2);
        image->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
        image->putAndInsertString(DCM_ReferencedSOPInstanceUID, referencedUid.c_str());
        // A private block with a name in it.
        d.putAndInsertString(DcmTagKey(0x0029, 0x0010), "ACME 1.0");
        auto* named = new DcmLongString(DcmTag(0x0029, 0x1010, DcmVR(EVR_LO)));
        named->putString("Quixote");
        d.insert(named, OFTrue);
        d.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.data()),
                                 pixels.size());
    }
};

// Stores the item's attribute as UN, as converters write what they do not
// know: its value bytes as an implicit VR little endian file holds them (a
// sequence item by item, each of defined length).
inline void storeAsUn(DcmItem& item, const DcmTagKey& tag) {
    DcmElement* element = nullptr;
    if (item.findAndGetElement(tag, element).bad()) throw std::logic_error("no such attribute");
    std::vector<char> buffer(
        element->calcElementLength(EXS_LittleEndianImplicit, EET_ExplicitLength));
    DcmOutputBufferStream out(buffer.data(), buffer.size());
    element->transferInit();
    const OFCondition written =
        element->write(out, EXS_LittleEndianImplicit, EET_ExplicitLength, nullptr);
    element->transferEnd();
    void* data = nullptr;
    offile_off_t length = 0;
    out.flushBuffer(data, length);
    if (written.bad() || length < 8) throw std::logic_error("cannot encode the attribute");
    auto* un = new DcmOtherByteOtherWord(DcmTag(tag, DcmVR(EVR_UN)));
    un->putUint8Array(static_cast<const Uint8*>(data) + 8, static_cast<unsigned long>(length - 8));
    item.insert(un, OFTrue);
}

// A new item at the end of the parent's `sequence` that names a concept
// by its code.
inline DcmItem* addCode(DcmItem& parent, const DcmTagKey& sequence, const char* value,
                        const char* scheme, const char* meaning) {
    DcmItem* item = nullptr;
    if (parent.findOrCreateSequenceItem(sequence, item, -2).bad() || !item)
        throw std::logic_error("no item");
    item->putAndInsertString(DCM_CodeValue, value);
    item->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
    item->putAndInsertString(DCM_CodeMeaning, meaning);
    return item;
}

// Every element of an item and its sequences, depth first.
inline void visit(DcmItem& item, const std::function<void(DcmElement&)>& f) {
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* e = item.getElement(i);
        f(*e);
        if (e->ident() == EVR_SQ) {
            auto* sq = static_cast<DcmSequenceOfItems*>(e);
            for (unsigned long n = 0; n < sq->card(); ++n) visit(*sq->getItem(n), f);
        }
    }
}

}  // namespace testing_support
