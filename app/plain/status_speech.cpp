// The status line where no reader bridge is built in: what the window shows
// is all there is.
#include "app/status_speech.h"

struct CStatusSpeech::Impl {};

CStatusSpeech::CStatusSpeech(wxTopLevelWindow*, wxStaticText*) {}
CStatusSpeech::~CStatusSpeech() = default;
void CStatusSpeech::Tell(const wxString&, bool) {}
