// The developer trace of device opening and the reader primitives: scope
// names and the lines a failure leaves.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FakeReaderLib.h"
#include "ReaderTestSupport.h"
#include "log/Trace.h"
#include "platform/DevNodeRegistry.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "reader/MpFun.h"
#include "reader/VklFun.h"
#include "reader/WaitTime.h"

namespace qmv {
namespace {

using test::FakeReader;
using test::FakeServices;
using test::TempDir;

// The trace's text with every UTF-16 unit narrowed (the lines are ASCII).
std::string TraceText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    }
    return text;
}

TEST(ReaderTrace, ScopesAndFailureLinesReachTheTrace) {
    TempDir dir;
    const std::string programDir = GetProgramDir();
    SetProgramDir(dir.Path());
    StationClock::SetScale(1000.0);
    const uint8_t savedWait = g_nWaitTime.load();
    g_nWaitTime.store(0);
    TraceOpen(LOG_CAT_MP);
    const std::string path = TraceFilePath();

    FakeReader fake;
    FakeReader::Current() = &fake;
    ZuLibTable table = FakeReader::Table();
    // One disk interface and nothing else; any reader is accepted.
    table.ZUOpenVklUsbDisk = [](uint32_t* index) { return ZUHANDLE(*index == 0 ? 9 : 0); };
    table.ZUGetHandleInst = [](ZUHANDLE) { return ZUDEVINST{0}; };
    ReaderChannel ch;
    ch.m_pLib = &table;
    FakeServices svc;
    DevNodeRegistry registry(dir.Path());
    CMpFun mp(ch, svc, registry);
    CVklFun vkl(ch, svc, 5);

    EXPECT_EQ(mp.MP_OpenSleDevEx(), 1);
    EXPECT_EQ(mp.MP_OpenLunEx(1), 0);  // the disk reports LUN 0
    fake.statusResult = 0;
    EXPECT_EQ(vkl.VKL_WaitInsertCard(2), 0);
    EXPECT_EQ(vkl.VKL_WaitRemoveCard(2), 0);
    fake.statusResult = 1;
    fake.InsertCard(64);
    fake.failingWrites = {1, 2};  // pattern 2, both attempts
    EXPECT_EQ(vkl.VKL_CheckCardWithRw(), 0);
    fake.failingWrites.clear();
    EXPECT_EQ(vkl.VKL_CheckCardWithBigRw(1), 0);  // 64 sectors: too small

    TraceClose();
    FakeReader::Current() = nullptr;
    g_nWaitTime.store(savedWait);
    StationClock::SetScale(1.0);
    SetProgramDir(programDir);

    const std::string text = TraceText(path);
    const std::vector<std::string> expected = {
        "CMpFun::MP_OpenSleDevEx:> START --->>>\r\n",
        "CMpFun::MP_OpenSleDevEx:> MP_OpenVklDisk Succeed.\r\n",
        "CMpFun::MP_OpenSleDevEx:> EXIT <<<---\r\n",
        "CMpFun::MP_OpenLunEx:> START --->>>\r\n",
        "CMpFun::VKLDISK_OpenLun:> START --->>>\r\n",
        "CMpFun::VKLDISK_OpenLun:> EXIT <<<---\r\n",
        "CMpFun::MP_OpenLunEx:> EXIT <<<---\r\n",
        "CVklFun4::VKL_WaitInsertCard:> START --->>>\r\n",
        "CVklFun4::VKL_WaitInsertCard:> VKL_CheckCardPresent Fail!\r\n",
        "CVklFun4::VKL_WaitInsertCard:> EXIT <<<---\r\n",
        "CVklFun4::VKL_WaitRemoveCard:> START --->>>\r\n",
        "CVklFun4::VKL_WaitRemoveCard:> VKL_CheckCardAbsent Fail!\r\n",
        "CVklFun4::VKL_WaitRemoveCard:> EXIT <<<---\r\n",
        "CVklFun5::VKL_CheckCardWithRw:> START --->>>\r\n",
        "CVklFun5::VKL_CheckCardWithRw:> VKL_CheckSectorPattern2 Fail\r\n",
        "CVklFun5::VKL_CheckCardWithRw:> EXIT <<<---\r\n",
        "CVklFun5::VKL_CheckCardWithBigRw:> Write Sector Error!!!\r\n",
    };
    size_t at = 0;
    for (const std::string& line : expected) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found + line.size();
    }
}

}  // namespace
}  // namespace qmv
