/*
 * Gives the panel its runtime class information and an empty event table.
 */
#include "app/my_xrc_panel.h"

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);

wxBEGIN_EVENT_TABLE(myXRCPanel, wxPanel) wxEND_EVENT_TABLE();
