#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

#include "update/progress.h"

namespace tamby::test {

// An IProgress that keeps every call, for assertions.
class RecordingProgress final : public IProgress {
public:
    struct Text {
        enum Channel { kMessage, kStatus } channel;
        std::string text;
        bool operator==(const Text&) const = default;
    };

    std::vector<int> progress;
    std::vector<Text> texts;  // ShowMessage and ShowStatus, in order
    std::vector<std::string> osVersions;
    std::vector<bool> enables;

    void ShowProgress(int percent) override { progress.push_back(percent); }
    void ShowMessage(const wxString& text) override {
        texts.push_back({Text::kMessage, text.ToStdString()});
    }
    void ShowStatus(const wxString& text) override {
        texts.push_back({Text::kStatus, text.ToStdString()});
    }
    void ShowOSVersion(const wxString& text) override { osVersions.push_back(text.ToStdString()); }
    void EnableUpdate(bool enable) override { enables.push_back(enable); }
    // Failures are messages too (in `texts`), and kept here as well.
    void ShowFailure(const wxString& text) override {
        failures.push_back(text.ToStdString());
        ShowMessage(text);
    }
    std::vector<std::string> failures;

    // The last text shown on the status line, "" before any.
    std::string Last() const { return texts.empty() ? std::string() : texts.back().text; }
    std::vector<std::string> Messages() const {
        std::vector<std::string> result;
        for (const Text& t : texts) {
            if (t.channel == Text::kMessage) result.push_back(t.text);
        }
        return result;
    }
};

}  // namespace tamby::test
