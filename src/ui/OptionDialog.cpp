#include "OptionDialog.h"
