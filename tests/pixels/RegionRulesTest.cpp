/*
 * Checks how pixel region rules, written as CTP scripts or as deid recipes, are parsed and matched
 * against image headers. The images are data sets built in memory, so no DICOM file is read. Rule
 * text usually goes through a helper that parses it, and the rules are then matched against a
 * header; the outcome is compared as a yes or no, or as a flattened copy of the action. Refused
 * rule texts are compared by their exact error message, and loading from disk is tested apart from
 * parsing. DCMTK's osconfig.h has to come before its other headers, which depend on the macros it
 * sets.
 */
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "RegionRules.h"
#include "TestSupport.h"

namespace {

using pixels::Box;
using pixels::RegionAction;
using pixels::RegionRules;
using testing_support::Attributes;

// One ultrasound region: min x, min y, max x, max y.
using Region = std::array<Uint32, 4>;

// Builds the data set from string values, then adds one sequence item per region. A value that
// can't be inserted is recorded as a failure with its tag, but the building goes on, so a later
// mismatch may only be a consequence of it. An empty value still creates the element, which is how
// a test gets an element that is present but empty.
DcmDataset header(const Attributes& attributes, const std::vector<Region>& regions = {}) {
    DcmDataset data;
    for (const auto& [tag, value] : attributes)
        EXPECT_TRUE(data.putAndInsertString(tag, value.c_str()).good()) << tag.toString();
    for (const Region& region : regions) {
        DcmItem* item = nullptr;
        // Item number -2 tells DCMTK to append a new item. A fixed number such as 0 would find the
        // same item again, and each region would overwrite the one before.
        EXPECT_TRUE(
            data.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, item, -2).good());
        // The four values are corners, and the maximum is the last pixel inside the region, so 0
        // to 639 spans 640 columns.
        item->putAndInsertUint32(DCM_RegionLocationMinX0, region[0]);
        item->putAndInsertUint32(DCM_RegionLocationMinY0, region[1]);
        item->putAndInsertUint32(DCM_RegionLocationMaxX1, region[2]);
        item->putAndInsertUint32(DCM_RegionLocationMaxY1, region[3]);
    }
    return data;
}

// The name given here, rules.txt, is what error messages and CTP rule names start with. Text that
// doesn't parse fails the test but returns default rules instead of stopping, so the caller's own
// checks still run and may fail as well.
RegionRules parsed(const std::string& text) {
    std::string error;
    auto rules = RegionRules::parse(text, "rules.txt", error);
    EXPECT_TRUE(rules.has_value()) << error << "\n" << text;
    return rules ? std::move(*rules) : RegionRules();
}

// An ultrasound image of a GE scanner, the header the condition tables read.
DcmDataset ultrasound() {
    // The condition tables depend on these exact values. StudyDescription is there but empty while
    // SeriesDescription is left out, which lets the tables tell empty from missing. ImageType
    // holds two values, parted by the backslash. The region's corners 0,0 and 639,59 make a box of
    // 640 by 60.
    return header({{DCM_Manufacturer, "GE MEDICAL SYSTEMS"},
                   {DCM_ManufacturerModelName, "LOGIQ E9"},
                   {DCM_Modality, "US"},
                   {DCM_Rows, "480"},
                   {DCM_Columns, "640"},
                   {DCM_ImageType, "ORIGINAL\\PRIMARY"},
                   {DCM_StudyDescription, ""}},
                  {{0, 0, 639, 59}});
}

// One row of a condition table: the text of the condition in either form, and whether the
// ultrasound header should meet it.
struct ConditionCase {
    std::string condition;
    bool holds;
};

// Whether each condition, the only rule of a file, holds for the ultrasound header.
void expectConditions(const std::vector<ConditionCase>& cases, bool ctp) {
    DcmDataset data = ultrasound();
    for (const ConditionCase& c : cases) {
        SCOPED_TRACE(c.condition);
        // Both forms get a region, since a recipe label without coordinates counts as no rule and
        // would fail to parse. They name the same box: corners 1,2 and 4,6 give x 1, y 2, width 3,
        // height 4. The condition stands on lines of its own in the recipe, so a case may span
        // several lines.
        const std::string text = ctp ? "{ " + c.condition + " }\n(1,2,3,4)\n"
                                     : "FORMAT dicom\n%filter graylist\nLABEL case\n" +
                                           c.condition + "\ncoordinates 1,2,4,6\n";
        const RegionRules rules = parsed(text);
        // Just the presence of an action is compared; what a rule blanks is left to the tests that
        // use Picked.
        EXPECT_EQ(rules.match(data).has_value(), c.holds);
    }
}

// The row that proves precedence is Columns 640 + Modality US * Modality CT. Read as true + (true
// * false) it holds, while a plain left to right reading, (true + true) * false, would not.
// ImageType is compared as one text with its backslash, so equals needs both values here, unlike
// in a deid recipe.
TEST(RegionRulesTest, CtpConditionsReadTheHeader) {
    expectConditions(
        {
            {R"(Modality.equals("US"))", true},
            {R"(Modality.equals("us"))", false},
            {R"(Modality.equalsIgnoreCase("us"))", true},
            {R"(Manufacturer.contains("MEDICAL"))", true},
            {R"(Manufacturer.contains("medical"))", false},
            {R"(Manufacturer.containsIgnoreCase("medical"))", true},
            {R"(Manufacturer.startsWith("GE "))", true},
            {R"(Manufacturer.startsWith("MEDICAL"))", false},
            {R"(Manufacturer.endsWith("SYSTEMS"))", true},
            {R"(Manufacturer.endsWithIgnoreCase("systems"))", true},
            {R"(ManufacturerModelName.matches("LOGIQ E[0-9]+"))", true},
            // A whole value, as Java matches it.
            {R"(ManufacturerModelName.matches("LOGIQ"))", false},
            {R"([0008,0070].startsWith("GE"))", true},
            {R"([0008,1090].equals("LOGIQ E9"))", true},
            {R"(Rows.equals("480"))", true},
            {R"(Columns.isGreaterThan("600"))", true},
            {R"(Columns.isLessThan("600"))", false},
            {R"(ImageType.equals("ORIGINAL\PRIMARY"))", true},
            // A missing element's value is the empty text.
            {R"(SeriesDescription.equals(""))", true},
            {R"(SeriesDescription.contains("A"))", false},
            {R"(SequenceOfUltrasoundRegions::RegionLocationMaxX1.equals("639"))", true},
            {R"([0018,6011]::[0018,601e].equals("59"))", true},
            // * binds before +, ! before both.
            {R"(Modality.equals("CT") * Rows.equals("480") + Columns.equals("640"))", true},
            {R"(Modality.equals("CT") * (Rows.equals("480") + Columns.equals("640")))", false},
            {R"(Columns.equals("640") + Modality.equals("US") * Modality.equals("CT"))", true},
            {R"(!Modality.equals("CT"))", true},
            {R"(!Modality.equals("US") + Rows.equals("1"))", false},
            {R"(!(Modality.equals("CT") + Rows.equals("1")) * Rows.equals("480"))", true},
            {"Modality.equals(\"US\") * // the scanner\n  Manufacturer.contains(\"GE\")", true},
            {"true.", true},
            {"false. + Modality.equals(\"MR\")", false},
        },
        true);
}

// Columns 640 || Modality US + Modality CT gives (true or true) and false, so it fails, though the
// CTP form accepts the same expression. Line grouping shows in Modality CT, then + Rows 1 ||
// Columns 640: false and (false or true) is false, where one flat run, (false and false) or true,
// would hold. An absent SeriesDescription is missing but not empty; the two tests don't overlap.
TEST(RegionRulesTest, DeidCriteriaReadTheHeader) {
    expectConditions(
        {
            // contains searches for a regular expression, case aside.
            {"contains Modality US", true},
            {"contains Modality us", true},
            {"contains Manufacturer ^ge med", true},
            {"contains Manufacturer ^MEDICAL", false},
            {"contains Manufacturer GE MEDICAL SYSTEMS", true},
            {"notcontains Modality CT", true},
            {"notcontains Modality U.", false},
            // equals takes the whole value, case aside; any one value of several.
            {"equals Modality us", true},
            {"equals Manufacturer GE", false},
            {"equals ImageType primary", true},
            {"notequals Modality CT", true},
            {"notequals Modality US", false},
            {"equals Rows 480", true},
            {"missing SeriesDescription", true},
            {"missing Modality", false},
            {"present Rows", true},
            {"present SeriesDescription", false},
            {"empty StudyDescription", true},
            {"empty Modality", false},
            {"empty SeriesDescription", false},
            // A FIELD as a tag.
            {"equals 0x00080060 US", true},
            {"equals 0008,0060 US", true},
            {"equals (0008,0060) US", true},
            // + and || from left to right, without precedence.
            {"equals Modality CT + equals Rows 480 || equals Columns 640", true},
            {"equals Columns 640 || equals Modality US + equals Modality CT", false},
            // Each line is one term of the lines before it.
            {"equals Modality CT\n|| equals Rows 480", true},
            {"equals Modality US\n+ equals Rows 1", false},
            {"equals Modality CT\n+ equals Rows 1 || equals Columns 640", false},
            {"equals Modality US\n+ equals Rows 1 || equals Columns 640", true},
            // A line without an operator is joined by and.
            {"equals Modality US\nequals Rows 480", true},
            {"equals Modality US\nequals Rows 1", false},
            {"# a comment\nequals Modality US", true},
        },
        false);
}

// What a rule gave a header: its name and what it blanks.
struct Picked {
    // The defaults let a table row stop after the last part that matters: a row with just a name
    // expects a rule that blanks and keeps nothing. The constructor must stay non-explicit,
    // because the expected tables and picked() build their values from plain brace lists.
    Picked(std::string name, std::vector<Box> blank = {}, bool blankAll = false,
           std::vector<Box> keep = {}, bool keepUltrasoundRegions = false)
        : name(std::move(name)),
          blank(std::move(blank)),
          blankAll(blankAll),
          keep(std::move(keep)),
          keepUltrasoundRegions(keepUltrasoundRegions) {}
    std::string name;
    // Boxes as x, y, width and height, in the order the rule lists them; the comparison depends on
    // that order.
    std::vector<Box> blank;
    // Set by "all" in place of listed boxes, so an empty blank list doesn't by itself mean that
    // nothing is blanked.
    bool blankAll;
    std::vector<Box> keep;
    // Keeping the ultrasound regions is reported as this flag and not as boxes in keep, whereas
    // blanking from the same sequence arrives as finished boxes in blank.
    bool keepUltrasoundRegions;
    // Compares all the fields, so one added later takes part at once. It must then be filled in
    // picked() and written in PrintTo as well, or a mismatch would show two values that look the
    // same.
    bool operator==(const Picked&) const = default;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as Picked. Without it a failed comparison would print the object's raw bytes.
void PrintTo(const Picked& p, std::ostream* out) {
    *out << "\"" << p.name << "\" blank";
    for (const Box& b : p.blank)
        *out << " (" << b.x << "," << b.y << "," << b.width << "," << b.height << ")";
    *out << (p.blankAll ? " all" : "") << " keep";
    for (const Box& b : p.keep)
        *out << " (" << b.x << "," << b.y << "," << b.width << "," << b.height << ")";
    *out << (p.keepUltrasoundRegions ? " ultrasound" : "");
}

// Flattens the optional action into a value that a table can hold. No match becomes the name
// "none", which keeps it apart from a rule that matched but has nothing to blank, since that one
// carries its own name.
Picked picked(const RegionRules& rules, DcmDataset& data) {
    const std::optional<RegionAction> action = rules.match(data);
    if (!action) return Picked("none");
    return {action->name, action->blank, action->blankAll, action->keep,
            action->keepUltrasoundRegions};
}

// Images of several devices, differing in what rules key on.
std::vector<DcmDataset> devices() {
    // The order is fixed: the expected lists are matched to these images by position, so adding or
    // moving one means changing each list passed to expectPicks.
    std::vector<DcmDataset> images;
    images.push_back(ultrasound());
    images.push_back(header({{DCM_Manufacturer, "SIEMENS"},
                             {DCM_ManufacturerModelName, "SOMATOM Force"},
                             {DCM_Modality, "CT"},
                             {DCM_Rows, "512"},
                             {DCM_Columns, "512"}}));
    // Meets both the dose report rules and the CT 512 by 512 rules, so the pick for this image
    // shows which of two matching rules wins.
    images.push_back(header({{DCM_Manufacturer, "GE MEDICAL SYSTEMS"},
                             {DCM_ManufacturerModelName, "Revolution CT"},
                             {DCM_Modality, "CT"},
                             {DCM_Rows, "512"},
                             {DCM_Columns, "512"},
                             {DCM_SeriesDescription, "Dose Report"}}));
    images.push_back(header({{DCM_Manufacturer, "Philips"},
                             {DCM_Modality, "CR"},
                             {DCM_Rows, "2500"},
                             {DCM_Columns, "2048"}}));
    // Has neither a model name nor a size, so rules that test those must cope with absent
    // elements, and none of the rules in the two tables matches it.
    images.push_back(header({{DCM_Manufacturer, "Acme"}, {DCM_Modality, "MR"}}));
    return images;
}

void expectPicks(const RegionRules& rules, const std::vector<Picked>& expected) {
    std::vector<DcmDataset> images = devices();
    // A fatal check, because the loop indexes expected by the image count. GoogleTest's fatal
    // checks return from the function they stand in, which therefore has to return void.
    ASSERT_EQ(images.size(), expected.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_EQ(picked(rules, images[i]), expected[i]);
    }
}

TEST(RegionRulesTest, ACtpRulePicksTheRightFileAmongSeveral) {
    // CTP rules are named after the line of their opening brace, counted from the text right after
    // the raw string's parenthesis. Adding or removing a line in here shifts the expected names
    // below. Loose text between rules is passed over, and a region may be split across lines, as
    // (0,420, and 200,60) are.
    const RegionRules rules = parsed(R"(Regions kept by the site.

 GE dose screens
  { Manufacturer.containsIgnoreCase("GE MEDICAL") *
    SeriesDescription.contains("Dose Report") }
  (0,0,512,110)

# CT of any maker (a later rule the GE dose screen also meets)
  { Modality.equals("CT") * Rows.equals("512") * Columns.equals("512") }
  (350,0,162,30) (390,80,122,15)

  { [0008,0070].startsWith("GE") * ManufacturerModelName.matches("LOGIQ.*") }
  (0,0,640,60)
  (0,420,
  200,60)

  { Modality.equals("CR") + Modality.equals("DX") }
)");
    expectPicks(rules, {
                           {"rules.txt, line 12", {{0, 0, 640, 60}, {0, 420, 200, 60}}},
                           {"rules.txt, line 9", {{350, 0, 162, 30}, {390, 80, 122, 15}}},
                           {"rules.txt, line 4", {{0, 0, 512, 110}}},
                           {"rules.txt, line 17", {}},
                           {"none"},
                       });
}

TEST(RegionRulesTest, ADeidRulePicksTheRightFileAmongSeveral) {
    // The first label fits both CT images, yet neither gets it, as it has no coordinates. The
    // order of the others matters too: the dose report label must precede CT 512, and Clean
    // Ultrasound Regions takes the ultrasound image before the label after it can. A # ends the
    // label's name, so "dose screens" isn't part of it.
    const RegionRules rules = parsed(R"(FORMAT dicom

%header
REPLACE PatientName anonymous

%filter whitelist

LABEL Flagged only, nothing to blank
  contains Modality CT

%filter graylist

LABEL GE Dose Report # dose screens
  contains Manufacturer GE
  + contains SeriesDescription dose report
  coordinates 0,0,512,110

LABEL CT 512
  equals Modality CT
  + equals Rows 512 + equals Columns 512
  coordinates 10,20,110,70
  ctpcoordinates 390,80,122,15

LABEL Clean Ultrasound Regions
  present SequenceOfUltrasoundRegions
  coordinates all
  keepcoordinates from:SequenceOfUltrasoundRegions
  keepcoordinates 0,470,100,480

LABEL Ultrasound headers
  equals Modality US
  coordinates from:SequenceOfUltrasoundRegions

LABEL Everything else
  contains Modality CR
  || contains Modality DX
  ctpcoordinates all

%values cookie_names
SPLIT PatientID by="^";minlength=4
)");
    // Coordinates are two corners with the second one outside the box: 10,20,110,70 becomes x 10,
    // y 20, width 100, height 50, and the kept 0,470,100,480 becomes a strip 10 high. The
    // ctpcoordinates 390,80,122,15 already are x, y, width and height and pass through unchanged.
    expectPicks(rules, {
                           {"Clean Ultrasound Regions", {}, true, {{0, 470, 100, 10}}, true},
                           {"CT 512", {{10, 20, 100, 50}, {390, 80, 122, 15}}},
                           {"GE Dose Report", {{0, 0, 512, 110}}},
                           {"Everything else", {}, true},
                           {"none"},
                       });

    // Coordinates taken from the image's own ultrasound regions.
    const RegionRules headers = parsed(
        "%filter graylist\nLABEL Ultrasound headers\n  equals Modality US\n"
        "  coordinates from:SequenceOfUltrasoundRegions\n");
    DcmDataset image = ultrasound();
    // Here the maximum corner is inside the region, so one is added: 639 - 0 + 1 = 640 wide and 59
    // - 0 + 1 = 60 high. The parentheses around Picked keep the macro from splitting its braces at
    // the commas.
    EXPECT_EQ(picked(headers, image), (Picked{"Ultrasound headers", {{0, 0, 640, 60}}}));
}

// A crafted file's value far longer than any of its VR, read by an
// expression of either form: the check goes on, the rule holds.
TEST(RegionRulesTest, ExpressionsReadAHugeValueWithoutExhaustingTheStack) {
    // A matcher that recurses once per repetition would go 400000 levels deep on this value. The
    // pattern has to take in the whole text to hold, so it can't stop early.
    DcmDataset data = header({{DCM_ImageComments, std::string(400000, 'a')}});
    for (const std::string& text :
         {std::string("{ ImageComments.matches(\"(a|b)*\") }\n(0,0,1,1)\n"),
          std::string("%filter graylist\nLABEL long\n  contains ImageComments ^(a|b)*$\n"
                      "  coordinates all\n")}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parsed(text).match(data).has_value());
    }
}

TEST(RegionRulesTest, UltrasoundRegionsAreReadFromTheDataSet) {
    DcmDataset data = header({{DCM_Modality, "US"}}, {{0, 0, 799, 79}, {120, 90, 679, 539}});
    // An item without its maxima gives no region.
    DcmItem* partial = nullptr;
    // Fatal, since the item pointer is used right after and would still be null if the insertion
    // failed.
    ASSERT_TRUE(data.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, partial, -2).good());
    partial->putAndInsertUint32(DCM_RegionLocationMinX0, 5);
    partial->putAndInsertUint32(DCM_RegionLocationMinY0, 5);
    // Regions keep the order of their items, and both ends count: 679 - 120 + 1 = 560 wide and 539
    // - 90 + 1 = 450 high. The incomplete third item is dropped without spoiling the two before
    // it.
    EXPECT_EQ(pixels::ultrasoundRegions(data),
              (std::vector<Box>{{0, 0, 800, 80}, {120, 90, 560, 450}}));

    // Without the sequence the result is an empty list, not an error.
    DcmDataset none = header({{DCM_Modality, "US"}});
    EXPECT_TRUE(pixels::ultrasoundRegions(none).empty());
}

TEST(RegionRulesTest, BadRuleFilesAreRefusedWithTheirLine) {
    const std::string deid = "FORMAT dicom\n%filter graylist\nLABEL one\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // CTP scripts
        {"{ Modality.equals(\"US\") }\n\n\n(0,0,512)\n", "line 4: a region must be (x,y,w,h)"},
        {"{ Modality.equals(\"US\") }\n(0,0,a,5)\n", "line 2: a region must be (x,y,w,h)"},
        {"{ Modality.equals(\"US\") }\n(0,0,\n", "line 2: a region must be (x,y,w,h)"},
        {"(0,0,10,10)\n{ Modality.equals(\"US\") }\n", "line 1: a region must follow a condition"},
        {"{ Manufactrer.equals(\"GE\") }\n", "line 1: unknown attribute \"Manufactrer\""},
        {"{ [0008,007].equals(\"GE\") }\n", "line 1: unknown attribute \"[0008,007]\""},
        {"{ Modality.equals(\"US\") *\n  Manufacturer.equal(\"GE\") }\n",
         "line 2: unknown condition \"equal\""},
        {"{ (Modality.equals(\"US\") * Rows.equals(\"1\") }\n", "line 1: unbalanced parentheses"},
        {"{ Modality.equals(\"US\")) }\n", "line 1: unbalanced parentheses"},
        {"{ Modality.equals(\"US\" }\n", "line 1: unbalanced parentheses"},
        {"{ Modality.equals(US) }\n", "line 1: a value must be in double quotes"},
        {"{ Modality.matches(\"[A-\") }\n", "line 1: bad regular expression \"[A-\""},
        {"{ Modality.equals(\"US\") Rows.equals(\"1\") }\n",
         "line 1: conditions must be joined by + or *"},
        {"{ Modality.equals(\"US\") * }\n", "line 1: a condition is missing"},
        {"{ Modality }\n", "line 1: a condition must be Attribute.test(\"value\")"},
        {"{ }\n", "line 1: an empty condition"},
        {"{ " + std::string(300, '(') + "true." + std::string(300, ')') + " }\n",
         "line 1: the condition nests too deeply"},
        {"text\n{ Modality.equals(\"US\")\n(0,0,1,1)\n", "line 2: the condition has no closing }"},
        {"{ Modality.equals(\"US\") }\n(0,0,1,1) }\n", "line 2: a } without its {"},
        // deid recipes
        {deid + "  equal Modality US\n  coordinates 0,0,1,1\n",
         "line 4: unknown condition \"equal\""},
        {deid + "  contains Manufactrer GE\n  coordinates 0,0,1,1\n",
         "line 4: unknown attribute \"Manufactrer\""},
        {deid + "  contains Modality\n", "line 4: contains needs a field and a value"},
        {deid + "  missing Modality US\n", "line 4: missing takes only a field"},
        {deid + "  contains Modality US\n  + contains Rows [1\n",
         "line 5: bad regular expression \"[1\""},
        {deid + "  coordinates 0,0,512\n",
         "line 4: coordinates must be x0,y0,x1,y1, all or "
         "from:SequenceOfUltrasoundRegions"},
        {deid + "  coordinates 10,10,5,20\n",
         "line 4: coordinates must be x0,y0,x1,y1, all or "
         "from:SequenceOfUltrasoundRegions"},
        {deid + "  ctpcoordinates 0,0,-1,4\n", "line 4: ctpcoordinates must be x,y,w,h or all"},
        {deid + "  keepcoordinates from:Rows\n",
         "line 4: keepcoordinates from: must name SequenceOfUltrasoundRegions"},
        {"FORMAT dicom\n%filter graylist\n  contains Modality US\n",
         "line 3: a criterion must follow a LABEL"},
        {"FORMAT nifti\n%filter graylist\n", "line 1: unknown format \"nifti\""},
        {"FORMAT dicom\n%filters graylist\nLABEL x\n", "line 2: unknown section \"%filters\""},
        {"FORMAT dicom\n%filter\nLABEL x\n", "line 2: a %filter section needs a name"},
        {"FORMAT dicom\nLABEL x\n  coordinates all\n", "line 2: a line outside any section"},
        // Neither form, or no rule that blanks
        {"", "rules.txt: no rule"},
        {"just words\n", "rules.txt: no rule"},
        {deid + "  contains Modality US\n", "rules.txt: no rule"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(RegionRules::parse(text, "rules.txt", error).has_value());
        const std::string message =
            expected.rfind("rules.txt", 0) == 0 ? expected : "rules.txt, " + expected;
        EXPECT_EQ(error, message);
    }
}

TEST(RegionRulesTest, LoadNamesTheFileAsGiven) {
    testing_support::TempDir dir;
    const std::string path = (dir / "site rules.txt").string();
    std::string error;
    // Nothing has been written to this path yet. The same error string serves all the loads below,
    // so each failure must replace the old message and not append to it. The reasons in
    // parentheses are the system's own wording for the error.
    EXPECT_FALSE(RegionRules::load(path, error).has_value());
    EXPECT_EQ(error, path + ": the file cannot be read (No such file or directory)");

    // On Linux a directory can be opened for reading and fails only when it is read, so a check of
    // the opening alone would miss this case.
    EXPECT_FALSE(RegionRules::load(dir.str(), error).has_value());
    EXPECT_EQ(error, dir.str() + ": the file cannot be read (Is a directory)");

    testing_support::writeBytes(path, "{ Modality.equals(\"US\") }\n(0,0,\n");
    EXPECT_FALSE(RegionRules::load(path, error).has_value());
    EXPECT_EQ(error, path + ", line 2: a region must be (x,y,w,h)");

    // A UTF-8 byte order mark and Windows line ends must change neither the rule nor its line
    // number. The last hex escape ends at the brace because that is no hex digit; a letter from A
    // to F in its place would be taken into the escape.
    testing_support::writeBytes(path,
                                "\xEF\xBB\xBF{ Modality.equals(\"US\") }\r\n(0,0,640,60)\r\n");
    const auto rules = RegionRules::load(path, error);
    // Fatal, because the optional is dereferenced in the lines that follow.
    ASSERT_TRUE(rules.has_value()) << error;
    EXPECT_FALSE(rules->empty());
    DcmDataset image = ultrasound();
    // The rule's name carries the full path passed to load, space included, where parse would use
    // the name handed to it.
    EXPECT_EQ(picked(*rules, image), (Picked{path + ", line 1", {{0, 0, 640, 60}}}));
}

}  // namespace
