// `qmv --report` as an operator or a script runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"
#include "ReportFixture.h"

namespace qmv::reports::test {
namespace {

using qmv::test::Child;
using qmv::test::Finished;

Finished RunQmv(std::vector<std::string> args) {
    return Child(QMV_BINARY, std::move(args)).Finish();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using ReportProcess = ReportDb;

TEST_F(ReportProcess, PrintsTheReportWithoutStartingTheStation) {
    MakeFixture();
    const Finished r = RunQmv({"--report", "--station-dir", dir_, "--since", "2024-05-06",
                               "--until", "2024-05-06T10:00", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"tested\": 6, \"passed\": 2, \"failed\": 3, \"cancelled\": 1"),
              std::string::npos)
        << r.out;
    // No settings, trace or lock were made.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/config.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/qmv.log"));
}

TEST_F(ReportProcess, WritesTheFileGivenWithOut) {
    MakeFixture();
    const std::string out = dir_ + "/day.html";
    WriteFile(out, "old");
    const Finished r = RunQmv({"--station-dir", dir_, "--report", "--format=html", "--out", out,
                               "--since=2024-05-06", "--until=2024-05-07"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string page = ReadAll(out);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page;
    EXPECT_NE(page.find("<svg"), std::string::npos);
}

TEST_F(ReportProcess, TextByDefault) {
    MakeFixture();
    const Finished r = RunQmv({"--report", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("QMV test report"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("from the first record to the last record"), std::string::npos) << r.out;
}

TEST_F(ReportProcess, BadArgumentsExitTwo) {
    MakeFixture();
    const std::vector<std::vector<std::string>> cases = {
        {"--report", "--station-dir", dir_, "--format", "xml"},
        {"--report", "--station-dir", dir_, "--since", "2024-13-01"},
        {"--report", "--station-dir", dir_, "--until", "yesterday"},
        {"--report", "--station-dir", dir_, "--since", "2024-05-07", "--until", "2024-05-06"},
        {"--report", "--station-dir", dir_, "--since"},
        {"--report", "--station-dir", dir_, "--out", ""},
        {"--station-dir", dir_, "--format", "json"},
    };
    for (const auto& args : cases) {
        const Finished r = RunQmv(args);
        EXPECT_EQ(r.status, 2) << args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("qmv: "), std::string::npos) << r.err;
    }
}

TEST_F(ReportProcess, UnreadableDatabaseExitsOne) {
    const Finished missing = RunQmv({"--report", "--station-dir", dir_});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no records database"), std::string::npos) << missing.err;

    MakeDb(3, "");
    const Finished newer = RunQmv({"--report", "--station-dir", dir_});
    EXPECT_EQ(newer.status, 1);
    EXPECT_NE(newer.err.find("schema version 3"), std::string::npos) << newer.err;
    EXPECT_EQ(newer.out, "");
}

}  // namespace
}  // namespace qmv::reports::test
