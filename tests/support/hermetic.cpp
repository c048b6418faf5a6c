#include "hermetic.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <csignal>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vektest {
namespace {

const char *const kMarkerEnv = "VEK_HERMETIC_NAMESPACE";
bool g_entered = false;

std::string errnoText(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// mkdir -p; existing directories are fine.
bool makeDirs(const std::string &path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string realPath(const std::string &path)
{
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
        return std::string();
    return buf;
}

bool isBelow(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool writeText(const char *path, const std::string &text)
{
    int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string unshareMounts()
{
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            return errnoText("unshare(CLONE_NEWNS)");
        return std::string();
    }
    // Without root, a user namespace maps the caller to root inside it.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return errnoText("unshare(CLONE_NEWUSER|CLONE_NEWNS) (run the tests as root)");
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")
        || !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return errnoText("user namespace id maps");
    return std::string();
}

// A writable /etc of the namespace's own: an overlay whose lower layer is the
// host's /etc and whose upper layer lies on a tmpfs of its own (a mount point
// below the private /tmp, so clean-ups of /tmp leave the layer alone), so tests
// add and remove files such as CA bundles without touching the host. Mounts
// below /etc (container-managed hosts or resolv.conf) are carried over.
std::string privateEtc();

} // namespace

std::string privateProgramDirectory()
{
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return errnoText("readlink /proc/self/exe");
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    if (dir.empty())
        return "the program lies at the root";
    const std::string base = "/tmp/.hermetic-program";
    if (!makeDirs(base, 0755) || ::mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0
        || !makeDirs(base + "/upper", 0755) || !makeDirs(base + "/work", 0755))
        return errnoText("tmpfs for the program directory's overlay");
    const std::string opts = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
        return errnoText("mount overlay on " + dir);
    return std::string();
}

namespace {

std::string privateEtc()
{
    std::vector<std::pair<std::string, int>> held;
    if (FILE *info = std::fopen("/proc/self/mountinfo", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, info)) {
            char point[PATH_MAX];
            if (std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1 || !isBelow(point, "/etc"))
                continue;
            int fd = ::open(point, O_PATH | O_CLOEXEC);
            if (fd >= 0)
                held.emplace_back(point, fd);
        }
        std::fclose(info);
    }
    const std::string base = "/tmp/.hermetic-etc";
    if (!makeDirs(base, 0755) || ::mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0
        || !makeDirs(base + "/upper", 0755) || !makeDirs(base + "/work", 0755))
        return errnoText("tmpfs for the /etc overlay");
    const std::string opts = "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
        return errnoText("mount overlay on /etc");
    for (auto &h : held) {
        std::string source = "/proc/self/fd/" + std::to_string(h.second);
        ::mount(source.c_str(), h.first.c_str(), nullptr, MS_BIND, nullptr);
        ::close(h.second);
    }
    return std::string();
}

std::string g_rpmDatabase;

// The folder rpm keeps its database in for a home (Debian puts it in the
// home, so no fixed directory covers it): asked of rpm itself, "" when rpm is
// not installed or answers nothing.
std::string rpmDatabasePath(const std::string &home)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::string();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::string();
    }
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDERR_FILENO);
        ::setenv("HOME", home.c_str(), 1);
        ::execlp("rpm", "rpm", "--eval", "%_dbpath", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty() || out[0] != '/')
        return std::string();
    return out;
}

// Root's database folder first, then the one of this process's home when
// that is another (a runner with its own HOME).
std::vector<std::string> rpmDatabasePaths()
{
    const struct passwd *root = ::getpwuid(0);
    std::vector<std::string> paths{rpmDatabasePath(root && root->pw_dir ? root->pw_dir : "/root")};
    const char *home = std::getenv("HOME");
    if (home && *home) {
        const std::string own = rpmDatabasePath(home);
        if (!own.empty() && own != paths.front())
            paths.push_back(own);
    }
    return paths;
}

// A private, empty RPM database: keys a test imports never reach the host's.
std::string privateRpmDatabases(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (path.empty())
            continue;
        if (!makeDirs(path, 0755))
            return errnoText("mkdir " + path);
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return errnoText("mount tmpfs on " + path);
        if (g_rpmDatabase.empty())
            g_rpmDatabase = realPath(path);
    }
    return std::string();
}

} // namespace

const std::string &privateRpmDatabaseDirectory()
{
    return g_rpmDatabase;
}

const std::vector<std::string> &hermeticDirectories()
{
    static const std::vector<std::string> dirs = {
        "/opt/vek", "/opt/kiv", "/opt/Quillet_Component", "/tmp", "/var/tmp", "/var/log/ruk", "/var/kiv",
        "/var/zuv", "/usr/local/vek", "/run", "/var/run", "/media", "/mnt", "/vmfs",
        // An add-on package's folders, where a queued component's
        // configuration file may go.
        "/opt/quillet", "/var/opt",
    };
    return dirs;
}

namespace {

// The mount points of this namespace, as /proc/self/mountinfo lists them
// (octal escapes undone).
std::vector<std::string> mountPoints()
{
    std::vector<std::string> points;
    FILE *info = std::fopen("/proc/self/mountinfo", "re");
    if (!info)
        return points;
    char line[8192];
    while (std::fgets(line, sizeof line, info)) {
        char field[PATH_MAX];
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", field) != 1)
            continue;
        std::string point;
        for (const char *p = field; *p; ++p) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
                point += char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                point += *p;
            }
        }
        points.push_back(point);
    }
    std::fclose(info);
    return points;
}

// A covered directory whose mount the kernel has taken away (its host
// directory was removed) would let writes reach the host: each must be a
// mount of its own here.
std::string checkCovered()
{
    const std::vector<std::string> points = mountPoints();
    for (const std::string &dirIn : hermeticDirectories()) {
        const std::string dir = realPath(dirIn);
        bool mounted = false;
        for (const std::string &point : points)
            mounted = mounted || point == dir;
        if (dir.empty() || !mounted)
            return dirIn + " is not a mount of its own in the namespace";
    }
    return std::string();
}

} // namespace

bool insideHermeticNamespace()
{
    return g_entered || std::getenv(kMarkerEnv) != nullptr;
}

std::string enterHermeticNamespace(const std::vector<std::string> &keep)
{
    if (g_entered)
        return std::string();

    std::vector<std::string> keepPaths = keep;
#ifdef VEK_SOURCE_DIR
    keepPaths.push_back(VEK_SOURCE_DIR);
#endif
#ifdef VEK_BINARY_DIR
    keepPaths.push_back(VEK_BINARY_DIR);
#endif
    if (const char *extra = std::getenv("VEK_HERMETIC_KEEP")) {
        std::string list = extra;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            if (end > start)
                keepPaths.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    char cwdBuf[PATH_MAX];
    std::string cwd = ::getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "";

    // Asked before the namespace exists: rpm's answer needs nothing of it.
    const std::vector<std::string> rpmDatabases = rpmDatabasePaths();

    // Mount points that do not exist yet are created as empty directories
    // before entering the namespace; nothing is ever written into them there.
    for (const std::string &dir : hermeticDirectories()) {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 && !makeDirs(dir, 0755))
            return errnoText("mkdir " + dir);
    }

    std::string err = unshareMounts();
    if (!err.empty())
        return err;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errnoText("make / private");

    std::vector<std::string> covered;
    for (const std::string &dirIn : hermeticDirectories()) {
        std::string dir = realPath(dirIn);
        if (dir.empty())
            return "cannot resolve " + dirIn;
        // "/var/run" is mostly a link to "/run": one mount covers both.
        bool seen = false;
        for (const std::string &c : covered)
            seen = seen || c == dir;
        if (seen)
            continue;
        covered.push_back(dir);

        // Hold on to the kept trees below this directory before covering it.
        std::vector<std::pair<std::string, int>> held;
        for (const std::string &k : keepPaths) {
            std::string real = realPath(k);
            if (real.empty() || !isBelow(real, dir))
                continue;
            int fd = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return errnoText("open " + real);
            held.emplace_back(real, fd);
        }

        const bool sticky = dir == "/tmp" || dir == "/var/tmp";
        const char *opts = sticky ? "mode=1777" : "mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts) != 0)
            return errnoText("mount tmpfs on " + dir);

        for (auto &h : held) {
            if (!makeDirs(h.first, 0755))
                return errnoText("mkdir " + h.first);
            std::string source = "/proc/self/fd/" + std::to_string(h.second);
            if (::mount(source.c_str(), h.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return errnoText("bind " + h.first);
            ::close(h.second);
        }
    }

    err = privateEtc();
    if (!err.empty())
        return err;
    err = privateRpmDatabases(rpmDatabases);
    if (!err.empty())
        return err;
    err = checkCovered();
    if (!err.empty())
        return err;

    // Re-enter the working directory so it resolves through the new mounts.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        if (::chdir("/") != 0)
            return errnoText("chdir /");
    }
    ::setenv(kMarkerEnv, "1", 1);
    ::setenv("TMPDIR", "/tmp", 1);
    g_entered = true;
    return std::string();
}

std::string enterPrivatePidNamespace()
{
    if (::unshare(CLONE_NEWPID) != 0)
        return errnoText("unshare(CLONE_NEWPID)");
    const pid_t child = ::fork();
    if (child < 0)
        return errnoText("fork into the PID namespace");
    if (child == 0) {
        // A test runner that kills the waiting parent takes this one along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The mount namespace is the parent's, which only waits from here on.
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::fprintf(stderr, "%s\n", errnoText("mount /proc of the PID namespace").c_str());
            ::_exit(2);
        }
        return std::string();
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            ::_exit(2);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace vektest
