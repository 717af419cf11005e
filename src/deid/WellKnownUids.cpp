#include "WellKnownUids.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <stdexcept>
#include <vector>

#include "ValueText.h"

namespace {

constexpr std::string_view builtInTable =
#include "CodingSchemeTable.inc"
    ;

// The root of every UID the standard itself assigns.
constexpr std::string_view RegistryRoot = "1.2.840.10008.";

// Whether the text is components of digits joined by dots, none of them
// empty or (but "0") with a leading zero, and at most `digits` digits each
// and `count` of them.
bool uidComponents(std::string_view text, std::size_t digits, std::size_t count) {
    std::size_t components = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.size() > digits || (part.size() > 1 && part[0] == '0')) {
            return false;
        }
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
        }
        if (++components > count) return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

// The standard numbers its own UIDs with small components (the deepest,
// 1.2.840.10008.5.1.4.1.1.77.1.5.8, has nine after the root), newer ones
// than DCMTK's table among them. Some devices wrongly issue instance UIDs
// under the root, with dates, serial numbers or times in them: those are
// no entry of the registry and get their new UIDs.
bool hasRegistryShape(std::string_view uid) {
    return uid.substr(0, RegistryRoot.size()) == RegistryRoot &&
           uidComponents(uid.substr(RegistryRoot.size()), 5, 12);
}

}  // namespace

namespace deid {

const CodingSchemeUids& CodingSchemeUids::builtIn() {
    static const CodingSchemeUids table = [] {
        CodingSchemeUids read(builtInTable);
        if (read.rejected() > 0 || read.rows() == 0) {
            throw std::logic_error("The built-in coding scheme table has " +
                                   std::to_string(read.rejected()) + " rows that cannot be read.");
        }
        return read;
    }();
    return table;
}

CodingSchemeUids::CodingSchemeUids(std::string_view tsv) {
    std::size_t uidColumn = SIZE_MAX;
    deid::forEachTableRow(
        tsv,
        [&](const std::vector<std::string_view>& names) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == "uid") uidColumn = i;
            }
        },
        [&](const std::vector<std::string_view>& fields) {
            if (fields.size() <= uidColumn || !uidComponents(fields[uidColumn], 39, 64)) {
                ++rejected_;
                return;
            }
            uids_.emplace(fields[uidColumn]);
            ++rows_;
        });
}

bool isWellKnownUid(std::string_view uid) {
    uid = withoutPadding(uid);
    if (uid.empty() || uid.size() > 64) return false;
    if (hasRegistryShape(uid) || CodingSchemeUids::builtIn().contains(uid)) return true;
    // DCMTK's table of the registry, and of the private classes and
    // transfer syntaxes of the vendors it knows. Its look-up reads the whole
    // table for a UID it does not hold, such as every instance UID; but
    // beside the registry's it holds this one alone.
    if (uid.substr(0, RegistryRoot.size()) != RegistryRoot &&
        uid != UID_PrivateGE_LEI_WithBigEndianPixelDataTransferSyntax) {
        return false;
    }
    return dcmFindNameOfUID(std::string(uid).c_str(), nullptr) != nullptr;
}

bool holdsWellKnownUidsOnly(std::string_view uids) {
    if (withoutPadding(uids).empty()) return false;
    return !anyOfValues(uids, [](std::string_view uid) { return !isWellKnownUid(uid); });
}

}  // namespace deid
