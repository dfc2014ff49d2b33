#include "desktop/decode_sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace zorvel::desktop {

namespace {

// What the address space holds now, from the kernel's own count.
std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return setrlimit(resource, &limit) == 0;
}

}  // namespace

bool limit_resources(const DecodeLimits& limits) {
  const std::uint64_t address_space = mapped_bytes() + limits.address_space;
  const auto cpu = static_cast<rlim_t>(limits.cpu.count());
  bool ok = set_limit(RLIMIT_AS, address_space, address_space);
  // The soft limit sends SIGXCPU, which ends the process; the hard one a second later kills it.
  ok = set_limit(RLIMIT_CPU, cpu, cpu + 1) && ok;
  ok = set_limit(RLIMIT_CORE, 0, 0) && ok;
  ok = set_limit(RLIMIT_NOFILE, 256, 256) && ok;
  return ok;
}

std::expected<void, std::string> restrict_system_calls() {
  // Anything not listed fails with EPERM, which the libraries treat as any refusal.
  struct Release {
    void operator()(void* ctx) const { seccomp_release(ctx); }
  };
  std::unique_ptr<void, Release> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return std::unexpected(std::string("the system call filter could not be made"));
  scmp_filter_ctx ctx = filter.get();
  // Threads the libraries started before us are covered too.
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  int failed = 0;
  auto allow = [&](int call, auto... conditions) {
    if (call < 0) return;  // not a call of this architecture
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...) != 0) ++failed;
  };
  static const int PLAIN[] = {
      // Reading what it was given, answering, memory.
      SCMP_SYS(read),
      SCMP_SYS(pread64),
      SCMP_SYS(readv),
      SCMP_SYS(preadv),
      SCMP_SYS(preadv2),
      SCMP_SYS(write),
      SCMP_SYS(writev),
      SCMP_SYS(close),
      SCMP_SYS(fstat),
      SCMP_SYS(newfstatat),
      SCMP_SYS(statx),
      SCMP_SYS(stat),
      SCMP_SYS(lstat),
      SCMP_SYS(lseek),
      SCMP_SYS(fstatfs),
      SCMP_SYS(statfs),
      SCMP_SYS(getdents64),
      SCMP_SYS(readlink),
      SCMP_SYS(readlinkat),
      SCMP_SYS(access),
      SCMP_SYS(faccessat),
      SCMP_SYS(faccessat2),
      SCMP_SYS(getcwd),
      SCMP_SYS(fcntl),
      SCMP_SYS(dup),
      SCMP_SYS(dup3),
      SCMP_SYS(mmap),
      SCMP_SYS(munmap),
      SCMP_SYS(mprotect),
      SCMP_SYS(mremap),
      SCMP_SYS(madvise),
      SCMP_SYS(brk),
      SCMP_SYS(mincore),
      SCMP_SYS(memfd_create),
      SCMP_SYS(ftruncate),
      SCMP_SYS(fallocate),
      SCMP_SYS(sendmsg),
      SCMP_SYS(recvmsg),
      SCMP_SYS(sendto),
      SCMP_SYS(recvfrom),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      SCMP_SYS(eventfd2),
      SCMP_SYS(pipe2),
      // Threads and their synchronisation.
      SCMP_SYS(futex),
      SCMP_SYS(set_robust_list),
      SCMP_SYS(get_robust_list),
      SCMP_SYS(rseq),
      SCMP_SYS(set_tid_address),
      SCMP_SYS(sched_yield),
      SCMP_SYS(sched_getaffinity),
      SCMP_SYS(membarrier),
      SCMP_SYS(setpriority),
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
      SCMP_SYS(gettid),
      SCMP_SYS(getpid),
      SCMP_SYS(getppid),
      // Signals within the process, time, identity and limits as read.
      SCMP_SYS(rt_sigaction),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sigaltstack),
      SCMP_SYS(nanosleep),
      SCMP_SYS(clock_nanosleep),
      SCMP_SYS(clock_gettime),
      SCMP_SYS(clock_getres),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(time),
      SCMP_SYS(getrandom),
      SCMP_SYS(getuid),
      SCMP_SYS(geteuid),
      SCMP_SYS(getgid),
      SCMP_SYS(getegid),
      SCMP_SYS(getresuid),
      SCMP_SYS(getresgid),
      SCMP_SYS(getgroups),
      SCMP_SYS(uname),
      SCMP_SYS(sysinfo),
      SCMP_SYS(getrlimit),
      SCMP_SYS(getrusage),
      SCMP_SYS(prctl),
      // Narrowing the file system further stays possible.
      SCMP_SYS(landlock_create_ruleset),
      SCMP_SYS(landlock_add_rule),
      SCMP_SYS(landlock_restrict_self),
  };
  for (const int call : PLAIN) allow(call);
  // Files open for reading only: no writing, creating, truncating or temporary files.
  // O_TMPFILE includes O_DIRECTORY's bit: only its own bit is looked at.
  constexpr scmp_datum_t WRITING = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (__O_TMPFILE & ~O_DIRECTORY);
  allow(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, WRITING, 0));
  allow(SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, WRITING, 0));
  // Threads, never processes.
  allow(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  // Limits may be read, not raised.
  allow(SCMP_SYS(prlimit64), SCMP_A2(SCMP_CMP_EQ, 0));
  // Signals to its own threads only (abort raises one).
  allow(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
  // clone3's flags lie in memory a filter cannot read: the C library falls back to clone.
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) ++failed;
  // Only an attack tries these: it ends here.
  for (const int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(process_vm_writev)}) {
    if (seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, call, 0) != 0) ++failed;
  }
  if (failed != 0) return std::unexpected(std::string("the system call filter could not be made"));
  if (const int loaded = seccomp_load(ctx); loaded != 0) {
    return std::unexpected("the system call filter could not be installed (" + std::string(std::strerror(-loaded)) +
                           ")");
  }
  return {};
}

namespace {

int landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Every file-system right the running kernel knows: what is not granted is then denied.
std::uint64_t every_file_right(int abi) {
  std::uint64_t rights = (std::uint64_t{1} << 13) - 1;  // the first version's thirteen
  if (abi >= 2) rights |= std::uint64_t{1} << 13;       // refer
  if (abi >= 3) rights |= std::uint64_t{1} << 14;       // truncate
  if (abi >= 5) rights |= std::uint64_t{1} << 15;       // ioctl on devices
  return rights;
}

}  // namespace

bool file_system_restriction_offered() { return landlock_abi() > 0; }

std::expected<bool, std::string> restrict_file_reads(std::span<const int> readable) {
  const int abi = landlock_abi();
  if (abi <= 0) return false;
  const landlock_ruleset_attr attributes{.handled_access_fs = every_file_right(abi)};
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0)
    return std::unexpected("the file system could not be narrowed (" + std::string(strerror(errno)) + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{ruleset};
  for (const int fd : readable) {
    struct stat st {};
    if (fstat(fd, &st) != 0) continue;
    // Folders: read what lies beneath; files: read the file. Nothing else of either.
    landlock_path_beneath_attr rule{.allowed_access = S_ISDIR(st.st_mode)
                                                          ? LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR
                                                          : LANDLOCK_ACCESS_FS_READ_FILE,
                                    .parent_fd = fd};
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return std::unexpected("the file system could not be narrowed (" + std::string(strerror(errno)) + ")");
    }
  }
  // Required of an unprivileged process, and it keeps a program started later (none may be)
  // from gaining rights.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    return std::unexpected("the file system could not be narrowed (" + std::string(strerror(errno)) + ")");
  }
  return true;
}

std::vector<std::filesystem::path> renderer_read_folders() {
  std::vector<std::filesystem::path> folders = {"/usr", "/etc/fonts", "/var/cache/fontconfig"};
  const char* home = std::getenv("HOME");
  const auto from_env = [](const char* name, const std::filesystem::path& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::filesystem::path(value) : fallback;
  };
  if (home != nullptr && home[0] == '/') {
    const std::filesystem::path h(home);
    folders.push_back(from_env("XDG_CACHE_HOME", h / ".cache") / "fontconfig");
    folders.push_back(from_env("XDG_DATA_HOME", h / ".local/share") / "fonts");
    folders.push_back(h / ".fonts");
    folders.push_back(from_env("XDG_CONFIG_HOME", h / ".config") / "fontconfig");
  }
  return folders;
}

}  // namespace zorvel::desktop
