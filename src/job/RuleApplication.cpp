/*
 * Applies the job's rule table to one dataset, in table order. Each rule's treatment picks the
 * member function that carries it out, and the condition it returns is reported under the file's
 * entry. A failed rule does not stop the ones after it.
 */
#include "AnonymizationJob.h"

int AnonymizationJob::applyTagRules(DcmItem* dataset, const FileEntry& entry,
                                    std::set<DcmTagKey>* modifiedTags) {
    int succeededRules = 0;
    for (const TagRule& rule : tagRules_) {
        OFCondition result;
        switch (rule.treatment) {
            case Delete:
                result = deleteTag(dataset, rule);
                break;
            case ResetBirthDate:
                result = resetBirthDate(dataset, rule);
                break;
            case SetCurrentDate:
                result = setCurrentDate(dataset, rule);
                break;
            case Replace:
                result = replaceValue(dataset, rule);
                break;
            case ReplacePatientId:
                result = replacePatientId(dataset, rule, parameters_.incrementPatientId);
                break;
        }
        if (result.status() != OF_ok) {
            report(ReportError, entry.path, entry.name, result.text(), result.code(), total());
        } else {
            report(ReportInfo, entry.path, entry.name, result.text(), result.code(), total());
            ++succeededRules;
            // Only tags of rules that succeeded are recorded; modifiedTags may be null when the
            // caller has no use for them.
            if (modifiedTags) modifiedTags->insert(rule.tag);
        }
    }
    return succeededRules;
}
