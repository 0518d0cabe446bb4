// The hold of a station on the file its config.ini names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/InstanceLock.h"
#include "platform/FileHelpers.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

class ConfigLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-cfglock-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        for (const char* d : {"/central", "/st1", "/st2"}) {
            fs::create_directories(dir_ + d);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the file as a station's save does, the lock going along.
    static bool SaveHolding(ConfigLock& lock, const std::string& path, const std::string& text) {
        ReplaceOptions options;
        options.beforeRename = [&lock](const std::string& file) { return lock.Prepare(file); };
        options.afterRename = [&lock](bool replaced) { lock.Finish(replaced); };
        return ReplaceFileAtomically(path, text, options);
    }
    static ino_t Inode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string dir_;
};

// Two station directories whose config.ini names one file: the second
// station cannot hold it while the first does, however often the first
// saves a new file into its place; a save without the hand-over would let
// the second in.
TEST_F(ConfigLockTest, TheHoldFollowsTheFileThroughLinksAndSaves) {
    const std::string central = dir_ + "/central/line.ini";
    std::ofstream(central) << "[QMV EFFFEE]\r\n";
    fs::create_symlink("../central/line.ini", dir_ + "/st1/config.ini");
    fs::create_symlink(central, dir_ + "/st2/config.ini");

    ConfigLock first;
    ASSERT_EQ(first.Acquire(dir_ + "/st1/config.ini"), ConfigLock::Result::Acquired);
    ConfigLock second;
    EXPECT_EQ(second.Acquire(dir_ + "/st2/config.ini"), ConfigLock::Result::HeldElsewhere);
    EXPECT_EQ(second.File(), fs::canonical(central).string());

    for (int save = 0; save < 3; ++save) {
        const ino_t before = Inode(central);
        ASSERT_TRUE(SaveHolding(first, dir_ + "/st1/config.ini", "[QMV EFFFEE]\r\nn=1\r\n"));
        EXPECT_NE(Inode(central), before);  // a new file in its place
        EXPECT_TRUE(fs::is_symlink(dir_ + "/st1/config.ini"));
        EXPECT_EQ(second.Acquire(dir_ + "/st2/config.ini"), ConfigLock::Result::HeldElsewhere);
    }
    // A save whose new file does not take the old one's place: the hold
    // stays on the file there.
    std::ofstream(central + ".new") << "[QMV EFFFEE]\r\n";
    ASSERT_TRUE(first.Prepare(central + ".new"));
    first.Finish(false);
    EXPECT_EQ(second.Acquire(dir_ + "/st2/config.ini"), ConfigLock::Result::HeldElsewhere);

    // Replaced without the hand-over, the file in place is free.
    ASSERT_TRUE(ReplaceFileAtomically(central, "[QMV EFFFEE]\r\n"));
    EXPECT_EQ(second.Acquire(dir_ + "/st2/config.ini"), ConfigLock::Result::Acquired);
    second.Release();

    first.Release();
    EXPECT_EQ(second.Acquire(dir_ + "/st2/config.ini"), ConfigLock::Result::Acquired);
}

// No file yet: nothing to hold until the first save creates one, held.
TEST_F(ConfigLockTest, TheFirstSaveCreatesTheFileHeld) {
    fs::create_symlink("../st1/config.ini", dir_ + "/st2/config.ini");
    ConfigLock first;
    ASSERT_EQ(first.Acquire(dir_ + "/st1/config.ini"), ConfigLock::Result::Acquired);
    ASSERT_TRUE(SaveHolding(first, dir_ + "/st1/config.ini", "[QMV Config]\r\n"));
    ConfigLock second;
    EXPECT_EQ(second.Acquire(dir_ + "/st2/config.ini"), ConfigLock::Result::HeldElsewhere);
}

}  // namespace
}  // namespace qmv
