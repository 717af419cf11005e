#include "CFolderChooser.h"
