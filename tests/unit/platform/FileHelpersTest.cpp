#include "platform/FileHelpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qmv {
namespace {

namespace fs = std::filesystem;

class FileHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-files-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        saved_ = GetProgramDir();
        SetProgramDir(dir_);
    }
    void TearDown() override {
        SetProgramDir(saved_);
        fs::remove_all(dir_);
    }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    void Touch(const std::string& name, const std::string& bytes = "x") const {
        std::ofstream(P(name), std::ios::binary) << bytes;
    }

    std::string dir_;
    std::string saved_;
};

TEST_F(FileHelpersTest, WriteWholeFileReplacesAndRefusesEmptyInput) {
    const char data[] = "Test Pass!";
    EXPECT_EQ(WriteWholeFile("", data, 4), 0);
    EXPECT_EQ(WriteWholeFile(P("a.log"), nullptr, 4), 0);
    EXPECT_EQ(WriteWholeFile(P("a.log"), data, 0), 0);
    EXPECT_FALSE(fs::exists(P("a.log")));
    Touch("a.log", "a much longer old content");
    EXPECT_EQ(WriteWholeFile(P("a.log"), data, 10), 1);
    std::string back;
    ASSERT_TRUE(ReadWholeFile(P("a.log"), back));
    EXPECT_EQ(back, "Test Pass!");
    EXPECT_EQ(WriteWholeFile(P("missing/a.log"), data, 4), 0);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileHelpersTest, ReplaceKeepsPermissions) {
    Touch("p.ini");
    ::chmod(P("p.ini").c_str(), 0640);
    ASSERT_TRUE(ReplaceFileAtomically(P("p.ini"), "new"));
    struct stat st {};
    ASSERT_EQ(::stat(P("p.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileHelpersTest, LengthAndHead) {
    Touch("img.bin", std::string("\x55\xAA\x01\x02\x03", 5));
    EXPECT_EQ(GetFileLength(P("img.bin")), 5u);
    EXPECT_EQ(GetFileLength(""), 0u);
    EXPECT_EQ(GetFileLength(P("none.bin")), 0u);
    EXPECT_EQ(GetFileLength(dir_), 0u);  // a directory is no file

    unsigned char buf[8] = {};
    EXPECT_EQ(ReadFileHead(P("img.bin"), 3, buf), 1);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(buf[2], 0x01);
    EXPECT_EQ(ReadFileHead(P("img.bin"), 6, buf), 0);  // shorter than asked
    EXPECT_EQ(ReadFileHead(P("img.bin"), 0, buf), 0);
    EXPECT_EQ(ReadFileHead(P("img.bin"), 3, nullptr), 0);
    EXPECT_EQ(ReadFileHead("", 3, buf), 0);
}

TEST_F(FileHelpersTest, ResolveProgramPath) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", dir_ + "/"},
        {"fw.bin", dir_ + "/fw.bin"},
        {"img\\fw.bin", dir_ + "/img/fw.bin"},
        {"/abs/fw.bin", "/abs/fw.bin"},
        {"\\abs\\fw.bin", "/abs/fw.bin"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        ResolveProgramPath(p);
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST_F(FileHelpersTest, FindExistingFile) {
    Touch("fw_2.bin");
    Touch("fw_1.bin");
    fs::create_directory(P("fw_0.bin"));  // a directory that sorts first
    fs::create_directory(P("sub"));
    Touch("sub/e.bin");

    std::string p = P("sub\\e.bin");
    EXPECT_TRUE(FindExistingFile(p));
    EXPECT_EQ(p, fs::canonical(P("sub/e.bin")).string());

    p = P("fw_[12].bin");
    EXPECT_TRUE(FindExistingFile(p));
    EXPECT_EQ(p, fs::canonical(P("fw_1.bin")).string());

    p = P("fw_*.bin");  // the first match is a directory
    EXPECT_FALSE(FindExistingFile(p));

    for (std::string bad : {P("none.bin"), P("sub"), std::string()}) {
        const std::string before = bad;
        EXPECT_FALSE(FindExistingFile(bad)) << before;
    }
}

TEST_F(FileHelpersTest, CreateDirectoryTree) {
    std::vector<std::string> warnings;
    const WarningSink warn = [&](const std::string& t) { warnings.push_back(t); };

    EXPECT_TRUE(CreateDirectoryTree(P("logs/pass/today.log"), warn));
    EXPECT_TRUE(fs::is_directory(P("logs/pass")));
    EXPECT_FALSE(fs::exists(P("logs/pass/today.log")));  // the last part is a file name

    EXPECT_TRUE(CreateDirectoryTree(P("a\\b\\c\\"), warn));
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));

    Touch("blocker");
    EXPECT_FALSE(CreateDirectoryTree(P("blocker/x/y.log"), warn));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Create Directory (" + P("blocker") + "/) : Failed !");
    EXPECT_FALSE(fs::exists(P("blocker/x")));

    // A relative path is taken from the current directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(CreateDirectoryTree("rel/dir/f.log", warn));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(P("rel/dir")));
}

TEST_F(FileHelpersTest, ReadOnlyMeansNoWriteBit) {
    Touch("ro.ini");
    ::chmod(P("ro.ini").c_str(), 0444);
    EXPECT_TRUE(IsReadOnlyFile(P("ro.ini")));
    EXPECT_TRUE(MakeWritable(P("ro.ini")));
    EXPECT_FALSE(IsReadOnlyFile(P("ro.ini")));
    struct stat st {};
    ::stat(P("ro.ini").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // only the owner's write bit is added
    EXPECT_FALSE(IsReadOnlyFile(P("absent")));
    EXPECT_TRUE(MakeWritable(P("absent")));
}

TEST_F(FileHelpersTest, ProgramDirEndsWithSlash) {
    SetProgramDir("/srv/station");
    EXPECT_EQ(GetProgramDir(), "/srv/station/");
    SetProgramDir("C:\\qmv\\");  // written on another station
    EXPECT_EQ(GetProgramDir(), "C:/qmv/");
    EXPECT_EQ(GetExecutableDir().back(), '/');
}

}  // namespace
}  // namespace qmv
