#pragma once

class wxMessageDialog;

// Ends a question shown with ShowModal as if the user had closed it without
// an answer: its ShowModal returns, the caller's handler goes on. Each
// toolkit's message box is its own (app/gtk/, app/windows/).
void DismissQuestion(wxMessageDialog& question);
