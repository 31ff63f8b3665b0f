#pragma once

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/image.h>

namespace tamby::gui_test {

// The contrast ratio of two colours, from 1 (equal) to 21 (black on white),
// by their relative luminance in sRGB.
double Contrast(const wxColour& a, const wxColour& b);

wxColour PixelAt(const wxImage& image, int x, int y);

// The colour most pixels of `area` have: the background behind a text.
wxColour MostCommonColour(const wxImage& image, const wxRect& area);

// How far the pixel of `area` that stands out most from `background` stands
// out: for a text, the contrast of its glyphs.
double HighestContrast(const wxImage& image, const wxRect& area, const wxColour& background);

// How little the pixel of `area` that stands out least from `background`
// stands out: for a solid fill, the contrast of all of it.
double LowestContrast(const wxImage& image, const wxRect& area, const wxColour& background);

}  // namespace tamby::gui_test
