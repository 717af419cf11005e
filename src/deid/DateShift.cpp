#include "DateShift.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <chrono>
#include <cstdint>

#include "KeyedPatientId.h"
#include "ValueText.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

std::string digits(int value, int width) {
    std::string text(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0 && value > 0; --i, value /= 10) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
    return text;
}

// The date of `date` (YYYY, YYYYMM or YYYYMMDD) moved back by `days`, as
// precise as it was: a year or a month moves from its first day.
std::optional<std::string> shiftDate(std::string_view date, int days) {
    using namespace std::chrono;
    const int yearValue = number(date.substr(0, 4));
    const unsigned monthValue =
        date.size() >= 6 ? static_cast<unsigned>(number(date.substr(4, 2))) : 1;
    const unsigned dayValue =
        date.size() == 8 ? static_cast<unsigned>(number(date.substr(6, 2))) : 1;
    const year_month_day original{year{yearValue}, month{monthValue}, day{dayValue}};
    if (!original.ok()) return std::nullopt;
    const year_month_day shifted{sys_days{original} - std::chrono::days{days}};
    const int newYear = static_cast<int>(shifted.year());
    if (newYear < 0 || newYear > 9999) return std::nullopt;
    std::string text = digits(newYear, 4);
    if (date.size() >= 6)
        text += digits(static_cast<int>(static_cast<unsigned>(shifted.month())), 2);
    if (date.size() == 8) text += digits(static_cast<int>(static_cast<unsigned>(shifted.day())), 2);
    return text;
}

// One value of the element, without its padding.
std::optional<std::string> shiftOne(std::string_view value, DcmEVR vr, int days) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (value.empty()) return std::string();
    std::string compact;
    // The dotted form of older files (YYYY.MM.DD) is a date as well.
    if (vr == EVR_DA && value.size() == 10 && value[4] == '.' && value[7] == '.') {
        compact = std::string(value.substr(0, 4)) + std::string(value.substr(5, 2)) +
                  std::string(value.substr(8, 2));
        value = compact;
    }
    std::size_t leading = 0;
    while (leading < value.size() && isDigit(value[leading])) ++leading;
    std::size_t dateLength;
    if (vr == EVR_DA) {
        if (leading != value.size() || (leading != 4 && leading != 6 && leading != 8)) {
            return std::nullopt;
        }
        dateLength = leading;
    } else {
        if (leading < 4 || leading == 5 || leading == 7) return std::nullopt;
        dateLength = leading < 8 ? leading : 8;
    }
    // What follows the date of a date-time: its time, fraction and offset.
    const std::string_view rest = value.substr(dateLength);
    for (char c : rest) {
        if (!isDigit(c) && c != '.' && c != '+' && c != '-') return std::nullopt;
    }
    std::optional<std::string> date = shiftDate(value.substr(0, dateLength), days);
    if (!date) return std::nullopt;
    return *date + std::string(rest);
}

// Whether a time's value holds nothing but the characters of a time.
bool isTime(std::string_view value) {
    for (char c : value) {
        if (!isDigit(c) && c != '.' && c != ':' && c != '\\' && c != ' ' && c != '\0') {
            return false;
        }
    }
    return true;
}

// Whether an age's value is ages alone: three digits and D, W, M or Y each.
bool isAge(std::string_view value) {
    return !deid::anyOfValues(value, [](std::string_view one) {
        while (!one.empty() && (one.back() == ' ' || one.back() == '\0')) one.remove_suffix(1);
        return one.size() != 4 || !isDigit(one[0]) || !isDigit(one[1]) || !isDigit(one[2]) ||
               std::string_view("DWMY").find(one[3]) == std::string_view::npos;
    });
}

}  // namespace

int dateShiftDays(const std::vector<unsigned char>& key, std::string_view patientId,
                  std::string_view issuer) {
    // The patient's own digest, as the keyed Patient ID takes it, under a
    // label of its own: the same patient moves by the same days wherever
    // the key is, and the days tell nothing of the ID.
    const deid::PatientDigest digest = deid::patientDigest(key, DateShiftDomain, patientId, issuer);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
    constexpr std::uint64_t span = MaxDateShiftDays - MinDateShiftDays + 1;
    return MinDateShiftDays + static_cast<int>(value % span);
}

std::optional<std::string> shiftDateValue(std::string_view value, DcmEVR vr, int days) {
    if (vr != EVR_DA && vr != EVR_DT) return std::nullopt;
    std::string shifted;
    bool first = true;
    const bool refused = deid::anyOfValues(value, [&](std::string_view each) {
        const std::optional<std::string> one = shiftOne(each, vr, days);
        if (!one) return true;
        if (!first) shifted += '\\';
        first = false;
        shifted += *one;
        return false;
    });
    if (refused) return std::nullopt;
    return shifted;
}

bool holdsDateOrTime(const DcmTagKey& tag) {
    const DcmEVR vr = DcmTag(tag).getEVR();
    return vr == EVR_DA || vr == EVR_DT || vr == EVR_TM || vr == EVR_AS;
}

bool keepShifted(DcmElement& element, const DateShifting& shifting, bool topLevel) {
    const DcmEVR vr = element.ident();
    if (vr != EVR_DA && vr != EVR_DT && vr != EVR_TM && vr != EVR_AS) return false;
    const DcmTagKey tag = element.getTag().getXTag();
    OFString stored;
    if (element.getOFStringArray(stored, OFFalse).bad()) return false;
    std::string value(stored.c_str(), stored.length());
    if (vr == EVR_TM) return isTime(value);
    // An age is the interval from the birth date, which moves with the
    // other dates: it stays true as it is.
    if (vr == EVR_AS) return isAge(value);
    if (topLevel) {
        if (const auto it = shifting.originals.find(tag); it != shifting.originals.end()) {
            value = it->second;
        }
    }
    const std::optional<std::string> shifted = shiftDateValue(value, vr, shifting.days);
    return shifted && element.putString(shifted->c_str()).good();
}

void markDatesShifted(DcmItem& dataset) {
    dataset.putAndInsertString(DCM_LongitudinalTemporalInformationModified, "MODIFIED");
    DcmItem* code = nullptr;
    // After the profile's own item.
    if (dataset.findOrCreateSequenceItem(DCM_DeidentificationMethodCodeSequence, code, -2).good() &&
        code) {
        code->putAndInsertString(DCM_CodeValue, "113107");
        code->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
        code->putAndInsertString(DCM_CodeMeaning,
                                 "Retain Longitudinal Temporal Information Modified Dates Option");
    }
}
