#pragma once

class wxButton;
class wxGauge;
class wxStaticText;

// The layout was drawn for a desktop theme that paints black texts and a
// solid bar. On the panel's red, whatever the theme, this keeps the window
// legible: white texts; and where the toolkit draws with GTK, the button in
// the panel's colours with a white label and frame, and the progress bar as a
// solid white fill in a dark track at its full size. Any control may be null.
void StyleForPanel(wxStaticText* osLine, wxStaticText* statusLine, wxButton* button, wxGauge* bar);
