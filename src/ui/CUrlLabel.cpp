#include "CUrlLabel.h"
