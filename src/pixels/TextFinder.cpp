#include "TextFinder.h"
