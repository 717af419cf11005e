#pragma once
#include <QLabel>
// Skeleton: replaced by the hyperlink control.
class CUrlLabel : public QLabel {
    Q_OBJECT
};
