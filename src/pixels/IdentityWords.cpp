#include "IdentityWords.h"
