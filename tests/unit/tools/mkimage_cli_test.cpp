/*
 * Runs the mkimage program through the shell and checks its exit code and the file it writes,
 * which CCabFile and CBinFile then parse. Each test works in a temporary directory whose name
 * contains the process id, created in SetUp and deleted in TearDown. Run passes the arguments and
 * returns the exit code; Output then loads whatever that run left at out_.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/bin_file.h"
#include "image/cab_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MkimageCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("mkimage_cli_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        out_ = (dir_ / "c.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    int Run(const std::string& args) {
        // Without this, a file left by an earlier case could be taken for the output of a run that
        // wrote nothing.
        std::filesystem::remove(out_);
#ifdef _WIN32
        // cmd.exe keeps the quotes around the program when the whole line is
        // quoted once more, and returns the program's exit code.
        const std::string cmd = "\"\"" MKIMAGE_PATH "\" " + args + " >NUL 2>&1\"";
        return std::system(cmd.c_str());
#else
        const std::string cmd = std::string(MKIMAGE_PATH) + " " + args + " >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        // On POSIX, system() returns a wait status, not the exit code. A run ended by a signal
        // gives -1, which no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }

    Bytes Output() const {
        std::ifstream in(out_, std::ios::binary);
        return Bytes{std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
    std::string out_;
};

TEST_F(MkimageCliTest, OptionsShapeTheContainer) {
    // The last two rows spoil the container but not the image in region 0: 3072 + 5121 = 8193, one
    // byte more than the 8192 of the file.
    struct Case {
        std::string args;
        size_t size;
        bool cabValid;
        bool imageValid;
        uint16_t version;
        uint16_t build;
        bool packed;
    } cases[] = {
        {"", 6291456, true, true, 214, 648, true},
        {"--size 8192 --version 300 --build 7", 8192, true, true, 300, 7, true},
        {"--size 0x4000 --unpacked", 16384, true, true, 214, 648, false},
        {"--size 8192 --broken-header-checksum", 8192, true, false, 214, 648, true},
        {"--size 8192 --format 2", 8192, true, false, 214, 648, true},
        {"--size 8192 --region 0:0x20:1000", 8192, true, true, 214, 648, true},
        {"--size 8192 --region 3:0xC00:0x10", 8192, false, true, 214, 648, true},  // overlaps
        {"--size 8192 --region 2:3072:5121", 8192, false, true, 214, 648, true},   // past the end
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Run("-o " + out_ + " " + c.args), 0) << c.args;
        const Bytes b = Output();
        // Stops the test on a wrong size, before pointers into b are handed to the parsers.
        ASSERT_EQ(b.size(), c.size) << c.args;
        const CCabFile cab(b.data(), static_cast<uint32_t>(b.size()));
        EXPECT_EQ(cab.IsValid(), c.cabValid) << c.args;
        const CBinFile image(b.data() + cab.GetRegionOffset(0), cab.GetRegionSize(0));
        EXPECT_EQ(image.Validate(), c.imageValid) << c.args;
        EXPECT_EQ(image.GetVersion(), c.version) << c.args;
        EXPECT_EQ(image.GetBuild(), c.build) << c.args;
        EXPECT_EQ(image.GetSection(0).IsPacked(), c.packed) << c.args;
    }
}

// Exit code 2 stands for bad arguments, 1 for an output that cannot be written, 0 for success,
// which includes --help.
TEST_F(MkimageCliTest, RefusesBadArguments) {
    for (const std::string args : {"", "-o", "--size 8192"}) EXPECT_EQ(Run(args), 2) << args;
    for (const std::string args :
         {"--size 100", "--version 70000", "--region 4:0:1", "--region 0:1", "--build -1",
          "--bogus", "--size 12abc", "--region 0:0x20:100"}) {
        EXPECT_EQ(Run("-o " + out_ + " " + args), 2) << args;
        EXPECT_FALSE(std::filesystem::exists(out_)) << args;
    }
    // The arguments are well formed here, but the directory "missing" does not exist.
    EXPECT_EQ(Run("-o " + (dir_ / "missing" / "c.bin").string()), 1);
    EXPECT_EQ(Run("--help"), 0);
}

}  // namespace
