#include "CValueInputDlg.h"
