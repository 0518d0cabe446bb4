#include "io/Drvtool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/Trace.h"
#include "platform/FileHelpers.h"

extern char** environ;

namespace qmv {

CDrvtool::CDrvtool() : m_strToolDir(GetProgramDir()) {
    FillOsInfo();
}

void CDrvtool::FillOsInfo() {
    m_osInfo = GetOsInfo();
    struct utsname u {};
    // A 64-bit station runs only on a 64-bit system; a 32-bit one asks the
    // kernel.
    m_b64BitSystem = sizeof(void*) == 8 || (::uname(&u) == 0 && Is64BitMachine(u.machine));
}

bool CDrvtool::Is64BitMachine(std::string_view machine) {
    return machine.find("64") != std::string_view::npos || machine == "s390x";
}

std::string CDrvtool::ToolPath() const {
    std::string path = m_strToolDir;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path + (m_b64BitSystem ? kTool64 : kTool32);
}

std::string CDrvtool::DeviceEntryPattern(int32_t phyType, uint16_t vid, uint16_t pid) {
    char pattern[64] = "";
    if (phyType == 0) {
        std::snprintf(pattern, sizeof(pattern), "USB*Vid_%04X*Pid_%04X*", vid, pid);
    } else if (phyType == 1) {
        std::snprintf(pattern, sizeof(pattern), "PCI*VEN_%04X*&DEV_%04X*", vid, pid);
    }
    return pattern;
}

int32_t CDrvtool::RemoveDeviceEntries(int32_t phyType, uint16_t vid, uint16_t pid) {
    std::vector<std::string> args = {kRemoveVerb};
    const std::string pattern = DeviceEntryPattern(phyType, vid, pid);
    if (!pattern.empty()) {
        args.push_back(pattern);
    }
    return RunDrvtool(args);
}

int32_t CDrvtool::RunDrvtool(const std::vector<std::string>& args) {
    CTraceScope scope("CDrvtool::RunDrvtool", LOG_CAT_STATION);
    if (args.empty()) {
        return 0;
    }
    std::string program = ToolPath();
    std::vector<std::string> argvText;
    argvText.reserve(args.size() + 1);
    argvText.push_back(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The tool gets nothing of the station: no input, no open files, default
    // signal handling and no blocked signals.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        TracePrint(scope, "%s not started (error %d)\n", program.c_str(), rc);
        return 0;
    }
    TracePrint(scope, "%s started, pid %d\n", program.c_str(), static_cast<int>(pid));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    TracePrint(scope, "pid %d ended\n", static_cast<int>(pid));
    return 1;
}

}  // namespace qmv
