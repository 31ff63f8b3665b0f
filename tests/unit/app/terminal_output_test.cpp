// What the terminal mode prints, and where.
#include "app/terminal_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// An output and an error stream in memory.
class Streams {
public:
    // The stream writes its buffer's address and size through these pointers, so the text and size
    // members are declared ahead of the streams: members are initialised in declaration order, and
    // their null and zero come first.
    Streams()
        : out_(open_memstream(&outText_, &outSize_)), err_(open_memstream(&errText_, &errSize_)) {}
    ~Streams() {
        // Closing comes before freeing, since fclose still writes to the buffer, which belongs to
        // the caller afterwards.
        std::fclose(out_);
        std::fclose(err_);
        std::free(outText_);
        std::free(errText_);
    }
    std::FILE* out() { return out_; }
    std::FILE* err() { return err_; }
    std::string Out() {
        // Pointer and size are valid only after a flush, and later writes may move the buffer.
        std::fflush(out_);
        return {outText_, outSize_};
    }
    std::string Err() {
        std::fflush(err_);
        return {errText_, errSize_};
    }

private:
    char* outText_ = nullptr;
    std::size_t outSize_ = 0;
    char* errText_ = nullptr;
    std::size_t errSize_ = 0;
    std::FILE* out_;
    std::FILE* err_;
};

TEST(TerminalOutputTest, ElsewhereProgressIsALineAtEachTenthOfEachPhase) {
    Streams streams;
    TerminalOutput output(streams.out(), streams.err(), false);
    output.Text("Freeing space for update...");
    // Tenths are rounded down and printed when they change: 0, 5 and 9 give nothing, 10 prints
    // once, 35 prints 30.
    for (int p : {0, 5, 9, 10, 10, 35, 100}) output.Progress(p);
    output.Text("Sending update...");
    output.Text("Sending update...");  // said once
    // A new text starts the count again, so 10 % can appear a second time; 101 is held to 100.
    for (int p : {0, 19, 20, 101}) output.Progress(p);
    output.Flush(false);
    EXPECT_EQ(streams.Out(),
              "Freeing space for update...\n"
              "Progress: 10 %\nProgress: 30 %\nProgress: 100 %\n"
              "Sending update...\n"
              "Progress: 10 %\nProgress: 20 %\nProgress: 100 %\n");
    EXPECT_EQ(streams.Err(), "");
}

TEST(TerminalOutputTest, OnATerminalTheBarIsRedrawnInPlaceAndEndedBeforeText) {
    Streams streams;
    TerminalOutput output(streams.out(), streams.err(), true);
    // The repeated 50 draws nothing, and -4 is drawn as 0.
    for (int p : {0, 50, 50, -4}) output.Progress(p);
    output.Text("Restarting...");
    output.Flush(false);
    const std::string empty(40, ' ');
    const std::string half = std::string(20, '#') + std::string(20, ' ');
    EXPECT_EQ(streams.Out(), "\r[" + empty + "]   0 %\r[" + half + "]  50 %\r[" + empty +
                                 "]   0 %\nRestarting...\n");
}

TEST(TerminalOutputTest, TheTextsOfAFailureGoToTheErrorStream) {
    Streams streams;
    TerminalOutput output(streams.out(), streams.err(), true);
    output.Text("Sending update...");
    output.Progress(30);
    output.Flush(false);
    output.Text("ERROR: Timeout: No reply from synth");
    output.Flush(true);
    // The bar has 40 cells, so 30 % fills 12.
    const std::string bar = std::string(12, '#') + std::string(28, ' ');
    EXPECT_EQ(streams.Out(), "Sending update...\n\r[" + bar + "]  30 %\n");
    EXPECT_EQ(streams.Err(), "ERROR: Timeout: No reply from synth\n");
}

}  // namespace
