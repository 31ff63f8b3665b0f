#pragma once

#include <cstdio>
#include <string>
#include <vector>

// What the terminal mode prints: each text as a line, and the progress as a
// bar redrawn in place on a terminal, or as a line at each tenth elsewhere.
// Texts wait in order until Flush, which learns only then whether they tell
// of a failure: those go to the error stream, the others to the output.
class TerminalOutput {
public:
    // `terminal`: `out` is a terminal, where the bar is redrawn in place.
    TerminalOutput(std::FILE* out, std::FILE* err, bool terminal);

    // A text the same as the one before it is not repeated.
    void Text(const std::string& text);
    void Progress(int percent);
    void Flush(bool failure);
    // Ends a bar that is still drawn, so that what follows starts a line.
    void EndLine();

private:
    struct Item {
        std::string text;
        int percent = -1;  // a text when negative
    };
    void PrintProgress(int percent);

    std::FILE* out_;
    std::FILE* err_;
    bool terminal_;
    std::vector<Item> pending_;
    std::string lastText_;
    int lastPercent_ = -1;
    int lastTenth_ = 0;  // the last tenth printed as a line in this phase
    bool barDrawn_ = false;
};
