/*
 * Checks how gadgets on one machine keep out of each other's way. PlacesFor turns a controller
 * name into a gadget name, a FunctionFS folder and a lock file, and InstanceLock holds that file
 * for as long as the object lives. The two depend on each other: names that lead to the same
 * gadget must also lead to the same lock.
 */
#include "sim/gadget/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "sim/gadget/configfs_gadget.h"

namespace tamby::sim {
namespace {

namespace fs = std::filesystem;

TEST(GadgetPlaces, EveryControllerHasItsOwn) {
    const GadgetPlaces dummy = PlacesFor("dummy_udc.0", "/run/t");
    EXPECT_EQ(dummy.name, "tamby-dummy_udc.0");
    EXPECT_EQ(dummy.functionFsDir, "/run/t/dummy_udc.0");
    EXPECT_EQ(dummy.lockFile, "/run/t/dummy_udc.0.lock");
    EXPECT_NE(PlacesFor("dummy_udc.1").name, PlacesFor("dummy_udc.0").name);
    // Names that come out alike share everything, the lock first: a second
    // instance is refused instead of taking over the first one's gadget.
    struct Alike {
        std::string one, other;
    };
    const Alike alike[] = {{"odd name:1", "odd_name_1"}, {"a/b", "a_b"}, {"x y", "x:y"}};
    for (const auto& [one, other] : alike) {
        SCOPED_TRACE(one);
        const GadgetPlaces a = PlacesFor(one, "/run/t"), b = PlacesFor(other, "/run/t");
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.lockFile, b.lockFile);
        EXPECT_EQ(a.functionFsDir, b.functionFsDir);
    }
    EXPECT_EQ(PlacesFor("odd name:1", "/run/t").name, "tamby-odd_name_1");
    EXPECT_EQ(PlacesFor("odd name:1", "/run/t").lockFile, "/run/t/odd_name_1.lock");
    // Nothing outside the folder, nothing that is the folder itself.
    for (const std::string odd : {"..", ".", "", "../x"}) {
        SCOPED_TRACE(odd);
        const GadgetPlaces places = PlacesFor(odd, "/run/t");
        EXPECT_EQ(fs::path(places.lockFile).parent_path(), "/run/t");
        EXPECT_EQ(fs::path(places.functionFsDir).parent_path(), "/run/t");
        // A leading dot would allow "." or "..", which lead back to the folder or out of it.
        EXPECT_NE(fs::path(places.functionFsDir).filename().string().front(), '.');
    }

    // FunctionFS takes 39 characters; long names that differ only at their
    // ends stay apart.
    const std::string prefix(40, 'c');
    // "tamby-" and 41 characters make 47, so both names are shortened to 39. Simply cutting off
    // the end would make them equal.
    const std::string one = PlacesFor(prefix + "1").name, two = PlacesFor(prefix + "2").name;
    EXPECT_EQ(one.size(), 39u);
    EXPECT_EQ(two.size(), 39u);
    EXPECT_NE(one, two);
    // substr(6) drops "tamby-": the lock file uses the same shortened name and so stays distinct
    // too.
    EXPECT_EQ(PlacesFor(prefix + "1", "/run/t").lockFile, "/run/t/" + one.substr(6) + ".lock");
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart. The folder is only removed here,
        // not created, so the lock has to create it itself.
        dir = fs::temp_directory_path() /
              ("instance-lock-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(InstanceLockTest, ASecondInstanceOnTheSameControllerIsRefusedAnotherOneRuns) {
    const std::string first = (dir / "udc.0.lock").string();
    auto held = std::make_unique<InstanceLock>(first, "controller udc.0");
    try {
        // Both locks belong to this process, so the lock must also exclude a second opening of the
        // file within one process. That is also why the message is expected to name our own
        // process id.
        InstanceLock second(first, "controller udc.0");
        FAIL() << "a second lock on " << first;
    } catch (const ControllerInUse& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("process " + std::to_string(::getpid())), std::string::npos) << text;
        EXPECT_NE(text.find("controller udc.0"), std::string::npos) << text;
    }
    // A temporary that is released at once; the first lock is still held meanwhile.
    EXPECT_NO_THROW(InstanceLock((dir / "udc.1.lock").string(), "controller udc.1"));

    // Gone with its holder, whatever the file still says.
    held.reset();
    EXPECT_NO_THROW(InstanceLock(first, "controller udc.0"));
}

TEST_F(InstanceLockTest, AFileThatCannotBeMadeIsNotTakenForAnotherInstance) {
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    // Creating a file beneath a plain file fails even for root, which a folder without write
    // permission would not ensure.
    const std::string path = (dir / "file" / "udc.lock").string();  // under a plain file
    try {
        InstanceLock lock(path, "controller udc");
        FAIL() << "locked " << path;
    } catch (const ControllerInUse& error) {
        FAIL() << "taken for another instance: " << error.what();
    } catch (const std::runtime_error& error) {
        // The message has to name the path, so that the user can tell which file could not be
        // made.
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace tamby::sim
