// The rectangles sites keep for where their devices burn text into the
// pixels (CT dose screens, ultrasound headers, secondary captures), in the
// two forms their rule files come in: CTP's DicomPixelAnonymizer script and
// pydicom deid's recipes (their %filter sections). A rule's condition reads
// the source's header as it was loaded, before anything of it is changed;
// the first rule whose condition holds gives what is blanked, in every
// frame.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PixelTypes.h"

namespace pixels {

// What the first matching rule asks of every frame of an image.
struct RegionAction {
    std::vector<Box> blank;  // rectangles blanked
    bool blankAll = false;   // the whole frame ("coordinates all")
    // Everything outside these is blanked (deid's keepcoordinates): boxes
    // given, and the regions of Sequence of Ultrasound Regions when asked.
    std::vector<Box> keep;
    bool keepUltrasoundRegions = false;
    std::string name;  // the rule, for reports: deid's LABEL, or "FILE, line N"
};

class RegionRules {
  public:
    RegionRules();
    ~RegionRules();
    RegionRules(RegionRules&&) noexcept;
    RegionRules& operator=(RegionRules&&) noexcept;

    // Reads a rule file in either form, told apart by its content. A file
    // that cannot be read, or that holds a line which is no rule, gives
    // nothing and `error` says why: "FILE, line N: WHAT" (or "FILE: WHAT").
    static std::optional<RegionRules> load(const std::string& path, std::string& error);
    // The same from text; `name` stands for the file in the messages.
    static std::optional<RegionRules> parse(const std::string& text, const std::string& name,
                                            std::string& error);

    bool empty() const;

    // What the first rule whose condition `header` meets asks, if any.
    std::optional<RegionAction> match(DcmItem& header) const;

  private:
    struct Rule;
    std::vector<std::unique_ptr<Rule>> rules_;
};

// The regions of an ultrasound image's Sequence of Ultrasound Regions
// (0018,6011): each item's Region Location Min X0, Min Y0, Max X1, Max Y1
// (0018,6018/601A/601C/601E), the maxima inclusive, as boxes.
std::vector<Box> ultrasoundRegions(DcmItem& header);

}  // namespace pixels
