// Replays every stored fuzz input (seeds and past findings) through the same
// entry points the fuzzers run, in the ordinary build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTargets.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

void ReplayAll(const char* target, int (*entry)(const uint8_t*, size_t)) {
    const fs::path dir = fs::path(QMV_FIXTURES_DIR) / "fuzz" / target;
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        SCOPED_TRACE(e.path().string());
        entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    EXPECT_GT(count, 0u) << "no stored inputs in " << dir;
}

TEST(FuzzRegression, InfoStrings) {
    ReplayAll("info_strings", qmv::fuzz::InfoStrings);
}
TEST(FuzzRegression, ImageLoaders) {
    ReplayAll("image_loaders", qmv::fuzz::ImageLoaders);
}
TEST(FuzzRegression, IniText) {
    ReplayAll("ini_text", qmv::fuzz::IniText);
}

}  // namespace
}  // namespace qmv
