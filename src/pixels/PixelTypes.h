// What the pixel check's parts hand each other: boxes in a frame's pixels,
// and the words read there.
#pragma once

#include <string>
#include <vector>

namespace pixels {

// A rectangle of a frame, in pixels, (x, y) its top left corner.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const Box&) const = default;
};

// A word read in a frame, and the line it belongs to.
struct Word {
    std::string text;
    Box box;
    Box line;              // the box of the whole line the word was read in
    int lineIndex = 0;     // words of one line share it, in reading order
    float confidence = 0;  // Tesseract's, 0 to 100
};

// A frame's values as one plane, one value per pixel, row by row: the stored
// value of a monochrome frame (sign extended), the luminance of a colour one.
struct GrayFrame {
    int width = 0;
    int height = 0;
    std::vector<int> values;
    int storedMin = 0;  // the range the stored values may take
    int storedMax = 0;
    // The file's window (Window Center and Width), when it has one.
    bool hasWindow = false;
    double windowCenter = 0;
    double windowWidth = 0;
    // MONOCHROME1: the lowest value shows white.
    bool inverted = false;
};

}  // namespace pixels
