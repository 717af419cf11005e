// The dialogs' images (icons), compiled into the program with Qt's resource
// system. Each dialog that shows one calls loadUiResources() first.
#pragma once

void loadUiResources();
