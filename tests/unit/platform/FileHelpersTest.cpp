#include "platform/FileHelpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
        // Has to be read before the next line overwrites it, or TearDown would have nothing to go
        // back to.
        saved_ = GetProgramDir();
        SetProgramDir(dir_);
    }
    void TearDown() override {
        SetProgramDir(saved_);
        fs::remove_all(dir_);
    }
    // dir_ has no slash at its end, so one is added here. P("") therefore gives the directory with
    // a slash, ready for a name to be appended.
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    void Touch(const std::string& name, const std::string& bytes = "x") const {
        std::ofstream(P(name), std::ios::binary) << bytes;
    }

    std::string dir_;
    std::string saved_;
};

TEST_F(FileHelpersTest, WriteWholeFileReplacesAndRefusesEmptyInput) {
    const char data[] = "Test Pass!";
    // An empty name, a null buffer and a length of zero each give 0. The last two must not create
    // the file either, not even an empty one.
    EXPECT_EQ(WriteWholeFile("", data, 4), 0);
    EXPECT_EQ(WriteWholeFile(P("a.log"), nullptr, 4), 0);
    EXPECT_EQ(WriteWholeFile(P("a.log"), data, 0), 0);
    EXPECT_FALSE(fs::exists(P("a.log")));
    // Longer than the new text, so a tail of old bytes would show if the file were overwritten in
    // place without being cut.
    Touch("a.log", "a much longer old content");
    // Ten characters, without the array's closing zero byte, which must not end up in the file.
    EXPECT_EQ(WriteWholeFile(P("a.log"), data, 10), 1);
    std::string back;
    ASSERT_TRUE(ReadWholeFile(P("a.log"), back));
    EXPECT_EQ(back, "Test Pass!");
    // The writer does not create missing directories; that is the job of CreateDirectoryTree.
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
    // The mask removes the file type bits of st_mode and leaves only the permissions for the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A file replaced through a symbolic link (a relative one, through a second
// link) keeps the links; the file they name gets the new content.
TEST_F(FileHelpersTest, ReplaceWritesThroughSymbolicLinks) {
    const std::string dir = P("");
    std::filesystem::create_directories(dir + "managed");
    ASSERT_TRUE(ReplaceFileAtomically(dir + "managed/real.ini", "old"));
    std::filesystem::create_symlink("managed/real.ini", dir + "hop");
    std::filesystem::create_symlink("hop", dir + "config.ini");
    // The path goes from config.ini to hop to managed/real.ini, each target being relative to the
    // directory of its link. Replacing the first name directly would turn the link into a plain
    // file and leave real.ini old.
    ASSERT_TRUE(ReplaceFileAtomically(dir + "config.ini", "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "config.ini"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "hop"));
    std::string text;
    ASSERT_TRUE(ReadWholeFile(dir + "managed/real.ini", text));
    EXPECT_EQ(text, "new");
    // A link to a file that does not exist yet creates it.
    std::filesystem::create_symlink("managed/later.ini", dir + "dangling");
    ASSERT_TRUE(ReplaceFileAtomically(dir + "dangling", "first"));
    ASSERT_TRUE(ReadWholeFile(dir + "managed/later.ini", text));
    EXPECT_EQ(text, "first");
    // A loop of links is refused, not followed for ever.
    std::filesystem::create_symlink("loop-b", dir + "loop-a");
    std::filesystem::create_symlink("loop-a", dir + "loop-b");
    EXPECT_FALSE(ReplaceFileAtomically(dir + "loop-a", "x"));
    // The reason for the refusal is handed over in errno, so it has to be checked before another
    // library call can change it.
    EXPECT_EQ(errno, ELOOP);
}

// Only regular files are read: a FIFO in a file's place would block the
// reader until some writer came, a directory reads as nothing.
TEST_F(FileHelpersTest, ReadsRefuseWhatIsNotARegularFile) {
    const std::string fifo = P("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(P("dir"));
    // The reads run on a thread of their own, so a blocked one shows up as a timeout instead of
    // hanging the whole test run.
    auto reads = std::async(std::launch::async, [&] {
        std::string bytes;
        uint8_t head[4];
        return std::vector<bool>{ReadWholeFile(fifo, bytes), ReadWholeFile(P("dir"), bytes),
                                 ReadFileHead(fifo, 4, head) != 0, GetFileLength(fifo) != 0};
    });
    if (reads.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a read blocked on the FIFO";
        // Unblock it: writers that close at once, until every read is done.
        while (reads.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            // Without a reader waiting, a non-blocking open for writing fails at once. With one
            // waiting it succeeds, and closing it again gives that read its end of file. This is
            // repeated because several of the four reads may block in turn; a future from
            // std::async waits for its task when destroyed, so the task has to finish.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) {
                ::close(w);
            }
        }
    }
    EXPECT_EQ(reads.get(), (std::vector<bool>{false, false, false, false}));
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
    // The file has five bytes and six are asked for: the result is a failure, not a short read
    // reported as success.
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
        // Works in place. A backslash counts as a slash, at the front too, so "\abs\fw.bin" is
        // absolute and gets no program directory, while an empty path becomes the program
        // directory itself.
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
    // The argument is replaced by the canonical path. The expected value is made canonical too,
    // because the temporary directory may itself be reached through a link.
    EXPECT_EQ(p, fs::canonical(P("sub/e.bin")).string());

    // Both files match, and fw_2.bin was created first. The result has to be the first by name,
    // not by age.
    p = P("fw_[12].bin");
    EXPECT_TRUE(FindExistingFile(p));
    EXPECT_EQ(p, fs::canonical(P("fw_1.bin")).string());

    p = P("fw_*.bin");  // the first match is a directory
    // The search does not go on to fw_1.bin: only the first match counts, and a directory is no
    // file.
    EXPECT_FALSE(FindExistingFile(p));

    // Taken by copy because the function works on its argument in place; the name is saved for the
    // failure message.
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

    // With a separator at the end the last part is a directory as well, so "c" is created here,
    // unlike today.log above.
    EXPECT_TRUE(CreateDirectoryTree(P("a\\b\\c\\"), warn));
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));

    Touch("blocker");
    EXPECT_FALSE(CreateDirectoryTree(P("blocker/x/y.log"), warn));
    // Exactly one warning: the calls before were silent, and the walk stopped at the blocking file
    // instead of warning again for the directory below it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Create Directory (" + P("blocker") + "/) : Failed !");
    EXPECT_FALSE(fs::exists(P("blocker/x")));

    // A relative path is taken from the current directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(CreateDirectoryTree("rel/dir/f.log", warn));
    // The current directory belongs to the whole process. The check before this line is an EXPECT,
    // which goes on after a failure, so the old directory is restored either way.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(P("rel/dir")));
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A new file is open to the group and others no more than the directory
// that holds it: its replace, a new directory below, and the bits a caller
// asks for all follow it. An existing file keeps its bits, unless asked.
TEST_F(FileHelpersTest, NewFilesAreNoWiderThanTheirDirectory) {
    const mode_t savedMask = ::umask(022);
    EXPECT_EQ(CurrentUmask(), 022u);
    const struct {
        unsigned dir;
        unsigned file;       // the umask's 0666 & ~022
        unsigned asked0664;  // a caller asking for 0664
        unsigned subdir;
    } cases[] = {
        {0700, 0600, 0600, 0700}, {0750, 0640, 0640, 0750}, {0755, 0644, 0644, 0755},
        {0775, 0644, 0664, 0755}, {0711, 0600, 0600, 0711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string d = P("d" + std::to_string(c.dir));
        fs::create_directories(d);
        ::chmod(d.c_str(), c.dir);
        EXPECT_EQ(NewFileMode(d + "/f"), c.file);
        EXPECT_EQ(NewFileMode(d + "/f", 0664), c.asked0664);
        ASSERT_TRUE(ReplaceFileAtomically(d + "/new.db", "x"));
        EXPECT_EQ(ModeOf(d + "/new.db"), c.file);
        ASSERT_TRUE(CreateDirectoryTree(d + "/logs/day/", {}));
        EXPECT_EQ(ModeOf(d + "/logs"), c.subdir);
        Touch("d" + std::to_string(c.dir) + "/old.ini");
        ::chmod((d + "/old.ini").c_str(), 0664);
        ASSERT_TRUE(ReplaceFileAtomically(d + "/old.ini", "y"));
        EXPECT_EQ(ModeOf(d + "/old.ini"), 0664u);
        ReplaceOptions secret;
        secret.mode = 0600;
        ASSERT_TRUE(ReplaceFileAtomically(d + "/old.ini", "z", secret));
        EXPECT_EQ(ModeOf(d + "/old.ini"), 0600u);
    }
    ::umask(savedMask);
}

TEST_F(FileHelpersTest, ReadOnlyMeansNoWriteBit) {
    Touch("ro.ini");
    ::chmod(P("ro.ini").c_str(), 0444);
    EXPECT_TRUE(IsReadOnlyFile(P("ro.ini")));
    EXPECT_TRUE(MakeWritable(P("ro.ini")));
    EXPECT_FALSE(IsReadOnlyFile(P("ro.ini")));
    struct stat st {};
    ::stat(P("ro.ini").c_str(), &st);
    // 0444 plus the owner's write bit 0200 gives 0644; group and others stay without write access.
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // only the owner's write bit is added
    // An absent file is not read-only, and there is nothing to make writable, so the call
    // succeeds. A caller can use both before a file's first write.
    EXPECT_FALSE(IsReadOnlyFile(P("absent")));
    EXPECT_TRUE(MakeWritable(P("absent")));
}

TEST_F(FileHelpersTest, ProgramDirEndsWithSlash) {
    // The directory need not exist, since only the text is handled. TearDown puts the earlier one
    // back.
    SetProgramDir("/srv/station");
    EXPECT_EQ(GetProgramDir(), "/srv/station/");
    SetProgramDir("C:\\qmv\\");  // written on another station
    EXPECT_EQ(GetProgramDir(), "C:/qmv/");
    EXPECT_EQ(GetExecutableDir().back(), '/');
}

}  // namespace
}  // namespace qmv
