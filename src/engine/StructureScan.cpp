#include "StructureScan.h"
