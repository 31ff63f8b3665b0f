/*
 * Queues texts and percentages in one list and prints them in that order at Flush. An Item's
 * percent tells the two kinds apart. The bar leaves its line open, so barDrawn_ records that the
 * next text must end it first.
 */
#include "app/terminal_output.h"

#include <algorithm>

TerminalOutput::TerminalOutput(std::FILE* out, std::FILE* err, bool terminal)
    : out_(out), err_(err), terminal_(terminal) {}

void TerminalOutput::Text(const std::string& text) {
    // lastText_ outlives Flush, so a repeat is dropped even after the first one was printed.
    if (text == lastText_) return;
    lastText_ = text;
    pending_.push_back({text});
}

void TerminalOutput::Progress(int percent) {
    pending_.push_back({{}, std::clamp(percent, 0, 100)});
}

void TerminalOutput::Flush(bool failure) {
    for (const Item& item : pending_) {
        if (item.percent >= 0) {
            PrintProgress(item.percent);
            continue;
        }
        EndLine();
        std::FILE* stream = failure ? err_ : out_;
        std::fprintf(stream, "%s\n", item.text.c_str());
        std::fflush(stream);
    }
    pending_.clear();
}

void TerminalOutput::EndLine() {
    if (!barDrawn_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    barDrawn_ = false;
}

void TerminalOutput::PrintProgress(int percent) {
    // Progress that goes back starts a new phase (erasing, then sending).
    if (percent < lastPercent_) lastTenth_ = 0;
    const bool same = percent == lastPercent_;
    lastPercent_ = percent;
    if (terminal_) {
        if (same && barDrawn_) return;
        constexpr int kWidth = 40;
        // At 37 percent, 37 * 40 / 100 gives 14 marks and 26 blanks.
        const int filled = percent * kWidth / 100;
        std::fprintf(out_, "\r[%s%s] %3d %%", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, ' ').c_str(), percent);
        barDrawn_ = true;
    } else {
        // 47 gives 40; the next line comes at 50 or above, and below 10 nothing is printed.
        const int tenth = percent / 10 * 10;
        if (tenth <= lastTenth_) return;
        lastTenth_ = tenth;
        std::fprintf(out_, "Progress: %d %%\n", tenth);
    }
    std::fflush(out_);
}
