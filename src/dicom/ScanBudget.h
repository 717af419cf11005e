// What one reading of a file has taken so far, against the limits of the
// structure scan. The counting is inline, as it is done for every element;
// the text of a passed limit is made only when one is.
#pragma once

#include <cstdint>
#include <string>

#include "StructureScan.h"

namespace obscurion::scan {

class Budget {
  public:
    explicit Budget(const StructureLimits& limits) : limits_(limits) {}

    bool addElement() { return ++elements_ <= limits_.elements || tooManyElements(); }
    bool addItem() { return ++items_ <= limits_.items || tooManyItems(); }
    bool enter(int depth) { return depth <= limits_.nestingDepth || tooDeep(); }
    bool inflated(std::uint64_t bytes) { return bytes <= limits_.inflatedBytes || tooLarge(); }
    std::uint64_t inflateRoom(std::uint64_t used) const {
        return used > limits_.inflatedBytes ? 0 : limits_.inflatedBytes - used;
    }

    // Which limit is passed, e.g. "nesting depth over 64"; empty while none is.
    std::string exceeded;

  private:
    // Each notes its limit as the one passed, and answers false.
    bool tooManyElements();
    bool tooManyItems();
    bool tooDeep();
    bool tooLarge();

    StructureLimits limits_;
    std::uint64_t elements_ = 0;
    std::uint64_t items_ = 0;
};

}  // namespace obscurion::scan
