// What discovery writes to the developer trace.

#include <filesystem>
#include <string>
#include <vector>

#include "DiscoveryTestSupport.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"

namespace qmv::disctest {
namespace {

// The trace's lines as "<scope>:> <message>", without the thread and tick
// prefix and the CR LF.
std::vector<std::string> TraceLines(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(path, bytes));
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const unsigned unit =
            static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = text.substr(start, end - start);
        const size_t prefix = line.find("):");
        lines.push_back(prefix == std::string::npos ? line : line.substr(prefix + 2));
    }
    return lines;
}

class TraceText : public SimLine {
protected:
    void SetUp() override {
        SimLine::SetUp();
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-dtrace-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(dir_);
        Reopen();
    }
    void Reopen() {
        TraceClose();
        TraceOpen(LOG_CAT_STATION);
        path_ = TraceFilePath();
    }
    // Closes the trace and reads it.
    std::vector<std::string> Lines() {
        TraceClose();
        return TraceLines(path_);
    }
    void TearDown() override {
        TraceClose();
        std::filesystem::remove_all(dir_);
        SimLine::TearDown();
    }
    std::string dir_;
    std::string path_;
};

TEST_F(TraceText, DumpDevList2WritesEveryRecordInTheStationsFormat) {
    DevList list(2);
    list[0].m_devInst = 0x1234ABCD;
    list[0].m_devPath = "devices/pci0000:00/0000:00:14.0/usb1/1-3";
    list[0].m_hubInst = 0x5A;
    list[0].m_iPort = 3;
    list[0].m_topologyKey = 0x103;
    list[0].m_vid = 0x1A2B;
    list[0].m_pid = 0x01C3;
    list[0].m_nInterfaceNum = 2;
    list[0].m_nStorInterface = 0;
    list[0].m_nCameraInterface = 1;
    find.DumpDevList2(list);
    const std::string s = "CDevFind::DumpDevList2:> ";
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           s + "START --->>>",
                           s + "DumpDevList : -- 2",
                           s + "Dev Inst : 0x1234ABCD",
                           s + "Device Path : devices/pci0000:00/0000:00:14.0/usb1/1-3",
                           s + "Hub Inst : 005A",
                           s + "Hub Port : 03",
                           s + "Topology Key : 0103",
                           s + "VID : 0x1A2B  PID : 0x01C3",
                           s + "Interface Num : 2",
                           s + "Stor Interface : 0",
                           s + "Camera Interface : 1",
                           s + "Dev Inst : 0x0000",
                           s + "Device Path : ",
                           s + "Hub Inst : 0000",
                           s + "Hub Port : FF",
                           s + "Topology Key : FFFFFFFF",
                           s + "VID : 0xFFFF  PID : 0xFFFF",
                           s + "Interface Num : 255",
                           s + "Stor Interface : 255",
                           s + "Camera Interface : 255",
                           s + "EXIT <<<---",
                       }));
}

TEST_F(TraceText, EachDeviceFoundOnAPortIsTracedWithItsKey) {
    Init(2);
    Plug(2, 3);
    PlugForeign(1, 6, 0x046D, 0x0825, "video");
    Poll();
    const std::string s = "CDevFind3::EnumUsbDev:> ";
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           s + "START --->>>",
                           s + "Find Device : 046D 0825, Usb Key : 00000106",
                           s + "EXIT <<<---",
                           s + "START --->>>",
                           s + "Find Device : 1A2B 01C3, Usb Key : 00000203",
                           s + "EXIT <<<---",
                       }));
}

TEST_F(TraceText, APcieEnumerationDumpsItsList) {
    Init(1);
    const std::string id = PlugPcie(1);
    DevList pcie;
    find.PcieEnumeration(pcie);
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "CDevFind::DumpDevList2:> DumpDevList : -- 1");
    char inst[32];
    std::snprintf(inst, sizeof(inst), "0x%04X", DevInstFromPath(Reader(id).path));
    EXPECT_EQ(lines[2], std::string("CDevFind::DumpDevList2:> Dev Inst : ") + inst);
    EXPECT_EQ(lines[3], "CDevFind::DumpDevList2:> Device Path : " + Reader(id).path);
}

TEST_F(TraceText, AProbedDeviceTracesItsIdsEveryUnitAndTheFailure) {
    Init(1);
    Plug(1, 1, "composite");
    PlugForeign(1, 2, 0x046D, 0x0825, "video");
    Poll();
    LoadSimLibrary();
    ASSERT_EQ(devices.size(), 2u);
    Reopen();
    // Readers on the line: one storage unit (the composite's), one disk unit.
    find.IsVklDev(devices[1]);
    char inst[32];
    std::snprintf(inst, sizeof(inst), "%04X", devices[1].m_devInst);
    const std::string v = "CDevFind6::IsVklDev:> ";
    const std::string st = "CDevFind6::IsVklStorParent:> ";
    const std::string dk = "CDevFind6::IsVklDiskParent:> ";
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           v + "START --->>>",
                           v + "Device VID/PID 046D 0825",
                           v + "Device INST " + inst,
                           st + "START --->>>",
                           st + "Open Vkl Stor 0",
                           st + "Open Vkl Stor 1 Fail",
                           st + "EXIT <<<---",
                           dk + "START --->>>",
                           dk + "Open Vkl Disk 0",
                           dk + "Open Vkl Disk 1 Fail",
                           dk + "EXIT <<<---",
                           v + "IsVklDev Fail!",
                           v + "EXIT <<<---",
                       }));
}

TEST_F(TraceText, AReaderByIdTracesOnlyItsScope) {
    Init(1);
    Plug(1, 1);
    Poll();
    ASSERT_EQ(devices.size(), 1u);
    Reopen();
    EXPECT_EQ(find.IsVklDev(devices[0]), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"CDevFind6::IsVklDev:> START --->>>",
                                                 "CDevFind6::IsVklDev:> EXIT <<<---"}));
}

}  // namespace
}  // namespace qmv::disctest
