/*
 * Measures how far pixels of a picture stand out from a background colour. Channels are made
 * linear and weighted into a luminance, and two luminances give a ratio. One scan over a rectangle
 * keeps the largest or smallest ratio, and a count of colours finds the background where it is not
 * known.
 */
#include "tests/gui/contrast.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tamby::gui_test {
namespace {

double Linear(unsigned char channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const wxColour& c) {
    return 0.2126 * Linear(c.Red()) + 0.7152 * Linear(c.Green()) + 0.0722 * Linear(c.Blue());
}

template <typename Better>
double Extreme(const wxImage& image, const wxRect& area, const wxColour& background, double start,
               Better better) {
    double found = start;
    // GetBottom and GetRight are inclusive, hence <=. An empty area returns `start`.
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
            const double c = Contrast(PixelAt(image, x, y), background);
            if (better(c, found)) found = c;
        }
    }
    return found;
}

}  // namespace

// The lighter colour is the dividend, so the argument order does not matter: black and white give
// 1.05 / 0.05 = 21.
double Contrast(const wxColour& a, const wxColour& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

wxColour PixelAt(const wxImage& image, int x, int y) {
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

wxColour MostCommonColour(const wxImage& image, const wxRect& area) {
    std::map<wxUint32, int> counts;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
            ++counts[PixelAt(image, x, y).GetRGB()];
        }
    }
    // Of equally frequent colours the lowest RGB value wins; an empty area gives an invalid
    // colour.
    const auto most =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    wxColour colour;
    if (most != counts.end()) colour.SetRGB(most->first);
    return colour;
}

double HighestContrast(const wxImage& image, const wxRect& area, const wxColour& background) {
    return Extreme(image, area, background, 1.0, std::greater<>());
}

double LowestContrast(const wxImage& image, const wxRect& area, const wxColour& background) {
    return Extreme(image, area, background, 21.0, std::less<>());
}

}  // namespace tamby::gui_test
