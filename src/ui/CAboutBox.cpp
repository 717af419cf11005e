#include "CAboutBox.h"
