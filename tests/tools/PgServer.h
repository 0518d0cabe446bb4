#pragma once

// A throwaway PostgreSQL server for tests and benchmarks: initdb and pg_ctl of
// the newest /usr/lib/postgresql/<version>/bin on a private directory, the
// server listening on a Unix socket in that directory only. PostgreSQL
// refuses to run as root, so under root the server runs as `nobody`. A
// cluster made by initdb is kept as a template beside (one per user and
// version) and copied for each server, which makes a start take a moment
// instead of seconds.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace qmv::test {

class PgServer {
public:
    PgServer() = default;
    ~PgServer() {
        Stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Makes the cluster and starts the server; empty on success, otherwise
    // why. `durable`: every commit synced to disk, as in production (for
    // benchmarks); otherwise the server skips its syncs to the disk (a
    // server stopped hard, as by a crash, still keeps every commit).
    std::string Start(bool durable = false) {
        durable_ = durable;
        std::string error = FindBin();
        if (error.empty() && dir_.empty()) {
            error = MakeCluster();
        }
        return error.empty() ? Run({bin_ + "/pg_ctl", "-D", Data(), "-l", dir_ + "/server.log",
                                    "-w", "-t", "60", "-o", ServerOptions(), "start"},
                                   "pg_ctl start")
                             : error;
    }
    // Stops the server: a clean shutdown, or with `immediate` an abort as a
    // crash or a pulled cable leaves it (it recovers at the next start).
    bool Stop(bool immediate = false) {
        Freeze(false);
        if (dir_.empty() || !std::filesystem::exists(Data() + "/postmaster.pid")) {
            return true;
        }
        return Run({bin_ + "/pg_ctl", "-D", Data(), "-m", immediate ? "immediate" : "fast", "-w",
                    "-t", "60", "stop"},
                   "pg_ctl stop")
            .empty();
    }

    // Stops every process of the server where it stands (SIGSTOP), as a hung
    // machine or a stalled server looks from outside: connections stay open
    // and nothing answers; `false` lets them go on (SIGCONT). True when the
    // server's processes were found.
    bool Freeze(bool freeze) {
        std::vector<pid_t> pids = Processes();
        if (!freeze) {
            std::reverse(pids.begin(), pids.end());
        }
        if (freeze == frozen_ || pids.empty()) {
            return !pids.empty();
        }
        // The postmaster first, so that it starts no new process meanwhile;
        // the processes it started are found again after it stopped.
        if (freeze) {
            ::kill(pids.front(), SIGSTOP);
            pids = Processes();
        }
        for (const pid_t pid : pids) {
            ::kill(pid, freeze ? SIGSTOP : SIGCONT);
        }
        frozen_ = freeze;
        return true;
    }

    // The connection string of a database of this server (as its superuser,
    // or as `user`).
    std::string Conninfo(const std::string& database = "postgres",
                         const std::string& user = "postgres") const {
        return "host='" + dir_ + "' dbname='" + database + "' user='" + user + "'";
    }
    const std::string& Dir() const { return dir_; }
    // The server's log, for a failing test to show.
    std::string Log() const {
        std::ifstream in(dir_ + "/server.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string Data() const { return dir_ + "/data"; }

    // The postmaster (first) and every process below it.
    std::vector<pid_t> Processes() const {
        std::vector<pid_t> out;
        std::ifstream pidFile(Data() + "/postmaster.pid");
        pid_t postmaster = 0;
        if (dir_.empty() || !(pidFile >> postmaster) || postmaster <= 0) {
            return out;
        }
        out.push_back(postmaster);
        std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // "pid (comm) state ppid ...": the name may hold blanks.
            const size_t close = line.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            char state = 0;
            pid_t ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
                parents.emplace_back(std::stoi(name), ppid);
            }
        }
        for (size_t i = 0; i < out.size(); ++i) {
            for (const auto& [pid, ppid] : parents) {
                if (ppid == out[i]) {
                    out.push_back(pid);
                }
            }
        }
        return out;
    }

    std::string ServerOptions() const {
        std::string o = "-c listen_addresses='' -k '" + dir_ + "' -c max_connections=50";
        if (!durable_) {
            // A commit still reaches the server's log before it is answered,
            // so a server stopped hard keeps it; only the syncs to the disk
            // are left out.
            o += " -c fsync=off -c full_page_writes=off";
        }
        return o;
    }

    std::string FindBin() {
        if (!bin_.empty()) {
            return {};
        }
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            if (std::filesystem::exists(e.path() / "bin/initdb") &&
                std::filesystem::exists(e.path() / "bin/pg_ctl")) {
                found.push_back(e.path());
            }
        }
        if (found.empty()) {
            return "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (Debian package "
                   "postgresql)";
        }
        // The newest version: the longest name, then the greatest.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            const std::string x = a.filename().string(), y = b.filename().string();
            return x.size() != y.size() ? x.size() < y.size() : x < y;
        });
        bin_ = (found.back() / "bin").string();
        version_ = found.back().filename().string();
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (pw == nullptr) {
                return "running as root and there is no user nobody to run PostgreSQL as";
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
        return {};
    }

    // A private directory with a cluster in data/, copied from the template.
    std::string MakeCluster() {
        const std::string tmp = std::filesystem::temp_directory_path().string();
        std::string tmpl = tmp + "/qmv-pg-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            return "cannot make a directory in " + tmp;
        }
        dir_ = tmpl;
        if (std::string error = Own(dir_); !error.empty()) {
            return error;
        }
        const std::string cache =
            tmp + "/qmv-pg-template-" + version_ + "-" + std::to_string(::geteuid());
        if (!std::filesystem::exists(cache + "/data/PG_VERSION")) {
            std::string build = tmp + "/qmv-pg-template-XXXXXX";
            if (::mkdtemp(build.data()) == nullptr) {
                return "cannot make a directory in " + tmp;
            }
            std::string error = Own(build);
            if (error.empty()) {
                error = Run({bin_ + "/initdb", "-D", build + "/data", "-U", "postgres", "-A",
                             "trust", "--no-locale", "-E", "UTF8", "--no-sync"},
                            "initdb");
            }
            // Another test may have made it meanwhile: the first one stays.
            std::error_code ec;
            if (!error.empty() || (std::filesystem::rename(build, cache, ec), ec)) {
                std::filesystem::remove_all(build, ec);
            }
            if (!error.empty()) {
                return error;
            }
        }
        std::string error = Run({"/bin/cp", "-a", cache + "/data", Data()}, "copying the cluster");
        if (!error.empty()) {
            return error;
        }
        // Password logins for the role qmv_pw (the tests of a wrong
        // password); every other role is trusted on this private socket.
        std::ofstream(Data() + "/pg_hba.conf", std::ios::trunc)
            << "local all qmv_pw scram-sha-256\nlocal all all trust\n";
        return {};
    }

    std::string Own(const std::string& path) const {
        if (uid_ != 0 && ::chown(path.c_str(), uid_, gid_) != 0) {
            return "cannot hand " + path + " to the user nobody";
        }
        return {};
    }

    // Runs a program (as nobody when we are root) with its output in the
    // directory's command log; empty when it exits with 0.
    std::string Run(std::vector<std::string> args, const std::string& what) const {
        if (uid_ != 0) {
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                       "--regid=" + std::to_string(gid_), "--clear-groups"});
        }
        const std::string log = dir_ + "/commands.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            return what + ": cannot run " + args[0];
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::ifstream in(log);
            return what + " failed:\n" +
                   std::string(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
        return {};
    }

    std::string bin_;
    std::string version_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool durable_ = false;
    bool frozen_ = false;
};

}  // namespace qmv::test
