#pragma once

// Pieces shared by the tests of device opening and the reader primitives: the
// worker's services as a recording fake, and a scratch directory tree.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/DevNode.h"
#include "reader/ResultMessages.h"
#include "reader/WorkerServices.h"

namespace qmv::test {

// One post to the result panel, errors and warnings included.
struct Posted {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    bool operator==(const Posted&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{0x" << std::hex << p.message << std::dec << ", " << p.wParam << "}";
}

// The worker's side as the reader operations see it: posts are recorded in
// order, the settings and the random numbers are whatever the test says.
class FakeServices : public WorkerServices, public PostTarget {
public:
    std::vector<Posted> posts;
    bool hasPanel = true;
    int32_t phyType = 0;
    bool fileTest = false;
    // Asked each time the operations test the reader's presence.
    std::function<bool()> readerAssigned = [] { return true; };
    // Random numbers handed out in order; `randAfter` once they run out.
    std::deque<int32_t> rands;
    int32_t randAfter = 0;
    size_t randCalls = 0;
    size_t phyTypeCalls = 0;

    PostTarget* ResultPanel() override { return hasPanel ? this : nullptr; }
    void PostMsg(Msg msg) override { posts.push_back({msg.message, msg.wParam}); }
    void PostErrorText(uint32_t textId) override { PostResult(WM_RESULT_ERROR, textId); }
    void PostWarningText(uint32_t textId) override { PostResult(WM_RESULT_WARNING, textId); }
    bool IsReaderAssigned() override { return readerAssigned(); }
    int32_t PhyType() override {
        ++phyTypeCalls;
        return phyType;
    }
    bool IsFileTestSelected() override { return fileTest; }
    int32_t Rand() override {
        ++randCalls;
        if (rands.empty()) {
            return randAfter;
        }
        const int32_t r = rands.front();
        rands.pop_front();
        return r;
    }

    // The posts of one message, in order.
    std::vector<uintptr_t> Of(uint32_t message) const {
        std::vector<uintptr_t> out;
        for (const Posted& p : posts) {
            if (p.message == message) {
                out.push_back(p.wParam);
            }
        }
        return out;
    }
    std::vector<uintptr_t> Errors() const { return Of(WM_RESULT_ERROR); }
};

// A scratch directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-reader-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return dir_; }
    // Creates the directory `rel` (and those above it); its device instance
    // when `rel` lies below "devices".
    DevInst MakeDir(const std::string& rel) const {
        std::filesystem::create_directories(dir_ + "/" + rel);
        return DevInstFromPath(rel);
    }
    void Write(const std::string& rel, const std::string& text) const {
        const std::filesystem::path p = dir_ + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }

private:
    std::string dir_;
};

}  // namespace qmv::test
