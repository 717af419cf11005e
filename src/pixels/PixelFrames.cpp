#include "PixelFrames.h"
