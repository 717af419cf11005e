/*
 * Words a passed scan limit as a message in `exceeded`, naming the limit and not the amount
 * reached; each answer is false, so a check can return it directly as its own failure.
 */
#include "ScanBudget.h"

#include "Conditions.h"

namespace obscurion::scan {

bool Budget::tooManyElements() {
    exceeded =
        formatText("element count over %llu", static_cast<unsigned long long>(limits_.elements));
    return false;
}

bool Budget::tooManyItems() {
    exceeded = formatText("item count over %llu", static_cast<unsigned long long>(limits_.items));
    return false;
}

bool Budget::tooDeep() {
    exceeded = formatText("nesting depth over %d", limits_.nestingDepth);
    return false;
}

bool Budget::tooLarge() {
    const std::uint64_t limit = limits_.inflatedBytes;
    // Only whole MiB are shifted: 3145728 reads "3 MiB", but 1500000 would be cut to 1, so it is
    // given in bytes.
    exceeded = limit % (1 << 20) == 0 ? formatText("inflated size over %llu MiB",
                                                   static_cast<unsigned long long>(limit >> 20))
                                      : formatText("inflated size over %llu bytes",
                                                   static_cast<unsigned long long>(limit));
    return false;
}

}  // namespace obscurion::scan
