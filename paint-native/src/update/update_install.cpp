// The local side of self-update: digest, unpacking, finding the bundles, and the
// hand-over to the installer script.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "paint_core/utf8.hpp"
#include "update/loaded_library.hpp"
#include "update/update.hpp"

extern char** environ;

namespace zorvel {
namespace {

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded.
  bool reset() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// libcrypto's SHA-256, from the first digest on.
struct Crypto {
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&EVP_DigestUpdate) digest_update = nullptr;
  decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
};

// Null when libcrypto cannot be loaded.
const Crypto* crypto() {
  return loaded_functions<Crypto>("libcrypto.so.3", [](void* library, Crypto& c) {
    return find_function(library, c.md_ctx_new, "EVP_MD_CTX_new") &&
           find_function(library, c.md_ctx_free, "EVP_MD_CTX_free") && find_function(library, c.sha256, "EVP_sha256") &&
           find_function(library, c.digest_init, "EVP_DigestInit_ex") &&
           find_function(library, c.digest_update, "EVP_DigestUpdate") &&
           find_function(library, c.digest_final, "EVP_DigestFinal_ex");
  });
}

// libarchive's zip reader and disk writer, from the first extraction on.
struct Archive {
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_support_format_zip) read_support_format_zip = nullptr;
  decltype(&archive_read_open_filename) read_open_filename = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_data_block) read_data_block = nullptr;
  decltype(&archive_write_disk_new) write_disk_new = nullptr;
  decltype(&archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&archive_write_free) write_free = nullptr;
  decltype(&archive_write_header) write_header = nullptr;
  decltype(&archive_write_data_block) write_data_block = nullptr;
  decltype(&archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&archive_write_close) write_close = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&archive_entry_symlink) entry_symlink = nullptr;
  decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&archive_entry_size) entry_size = nullptr;
  decltype(&archive_entry_copy_pathname) entry_copy_pathname = nullptr;
};

// Null when libarchive cannot be loaded.
const Archive* libarchive() {
  return loaded_functions<Archive>("libarchive.so.13", [](void* library, Archive& a) {
    return find_function(library, a.read_new, "archive_read_new") &&
           find_function(library, a.read_free, "archive_read_free") &&
           find_function(library, a.read_support_format_zip, "archive_read_support_format_zip") &&
           find_function(library, a.read_open_filename, "archive_read_open_filename") &&
           find_function(library, a.read_next_header, "archive_read_next_header") &&
           find_function(library, a.read_data_block, "archive_read_data_block") &&
           find_function(library, a.write_disk_new, "archive_write_disk_new") &&
           find_function(library, a.write_disk_set_options, "archive_write_disk_set_options") &&
           find_function(library, a.write_free, "archive_write_free") &&
           find_function(library, a.write_header, "archive_write_header") &&
           find_function(library, a.write_data_block, "archive_write_data_block") &&
           find_function(library, a.write_finish_entry, "archive_write_finish_entry") &&
           find_function(library, a.write_close, "archive_write_close") &&
           find_function(library, a.error_string, "archive_error_string") &&
           find_function(library, a.entry_pathname, "archive_entry_pathname") &&
           find_function(library, a.entry_filetype, "archive_entry_filetype") &&
           find_function(library, a.entry_hardlink, "archive_entry_hardlink") &&
           find_function(library, a.entry_symlink, "archive_entry_symlink") &&
           find_function(library, a.entry_size_is_set, "archive_entry_size_is_set") &&
           find_function(library, a.entry_size, "archive_entry_size") &&
           find_function(library, a.entry_copy_pathname, "archive_entry_copy_pathname");
  });
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { crypto()->md_ctx_free(ctx); }
};
struct ArchiveReadDeleter {
  void operator()(archive* a) const { libarchive()->read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { libarchive()->write_free(a); }
};

std::string archive_error(archive* a, std::string_view fallback) {
  const char* text = libarchive()->error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// The steps of a relative path inside an archive, without empty ones and ".".
std::vector<std::string_view> path_steps(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// `name` placed under `root`, or nothing when the name is absolute or climbs with
// "..". The destination must be handed to libarchive as an absolute path (changing
// the process's working folder is no option with other threads running), so its own
// absolute-path guard cannot be used and that check is made here.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root, std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  for (const std::string_view part : path_steps(name)) {
    if (part == "..") return std::nullopt;
  }
  return root / std::filesystem::path(std::string(name));
}

// Whether a link at `name` (under the destination) to `target` resolves inside the
// destination. The target must be relative and may climb with ".." only at its start: the
// link's own folders are real ones (nothing is written through a link), so climbing them
// goes where it seems to, and each later step goes down, or through a link checked likewise.
bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const auto link = path_steps(name);
  if (link.empty()) return false;
  std::size_t depth = link.size() - 1;  // of the folder holding the link
  bool climbing = true;
  for (const std::string_view part : path_steps(target)) {
    if (part != "..") {
      climbing = false;
    } else if (!climbing || depth == 0) {
      return false;
    } else {
      --depth;
    }
  }
  return true;
}

// Rust-like parent: none for the root and for an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace

std::expected<std::string, std::string> compute_file_sha256(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  const Crypto* api = crypto();
  if (api == nullptr) return std::unexpected(std::string("shasum failed: cannot load libcrypto.so.3"));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(api->md_ctx_new());
  if (!ctx || api->digest_init(ctx.get(), api->sha256(), nullptr) != 1) {
    return std::unexpected(std::string("shasum failed"));
  }
  std::array<unsigned char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    if (api->digest_update(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(std::string("shasum failed"));
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (api->digest_final(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected(std::string("shasum failed"));
  }
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(HEX_DIGITS[digest[i] >> 4]);
    hex.push_back(HEX_DIGITS[digest[i] & 0x0F]);
  }
  return hex;
}

std::uint64_t unpacked_size_cap(std::uint64_t archive_size) {
  constexpr std::uint64_t most = std::uint64_t{2} << 30;
  return archive_size >= most / 20 ? most : archive_size * 20;
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(archive_path, ec);
  if (ec) return std::unexpected(ec.message());
  return extract_archive(archive_path, destination, unpacked_size_cap(size));
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination, std::uint64_t max_unpacked) {
  std::error_code ec;
  // Resolved, so the symlink guard below never trips over links above the destination.
  const auto root = std::filesystem::canonical(destination, ec);
  if (ec) return std::unexpected(ec.message());

  const Archive* api = libarchive();
  if (api == nullptr) return std::unexpected(std::string("extract failed: cannot load libarchive.so.13"));
  std::unique_ptr<archive, ArchiveReadDeleter> in(api->read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(api->write_disk_new());
  if (!in || !out) return std::unexpected(std::string("extract failed"));
  api->read_support_format_zip(in.get());
  if (api->read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_error(in.get(), "cannot open archive"));
  }
  // Refuse ".." and anything that would be written through a symbolic link. Without
  // ARCHIVE_EXTRACT_PERM the set-user-ID and set-group-ID bits are not restored.
  api->write_disk_set_options(out.get(),
                              ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  const auto too_big = [max_unpacked] {
    return std::unexpected("archive unpacks to more than " + std::to_string(max_unpacked) + " bytes");
  };
  std::uint64_t unpacked = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int next = api->read_next_header(in.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // A warning is a name that could not be converted to the locale; the raw bytes
    // are still usable.
    if (next < ARCHIVE_WARN) return std::unexpected(archive_error(in.get(), "bad archive entry"));

    const std::string name = api->entry_pathname(entry) ? api->entry_pathname(entry) : "";
    const auto inside = confined_path(root, name);
    if (!inside) return std::unexpected("entry outside the destination: " + name);
    const auto type = api->entry_filetype(entry);
    if (api->entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return std::unexpected("not a file, folder or link: " + name);
    }
    // "." or "./": the destination itself. A folder entry for it is common and needs
    // nothing; anything else would replace the destination folder.
    if (path_steps(name).empty()) {
      if (type == AE_IFDIR) continue;
      return std::unexpected("entry replacing the destination: " + name);
    }
    if (type == AE_IFLNK) {
      const char* target = api->entry_symlink(entry);
      if (!link_stays_inside(name, target ? target : "")) {
        return std::unexpected("link leading outside the destination: " + name);
      }
    }
    // A file's declared size is what it takes on disk even if its data is shorter (the
    // rest becomes a hole), so it counts before anything is written.
    std::uint64_t counted = 0;
    if (type == AE_IFREG && api->entry_size_is_set(entry)) {
      const la_int64_t declared = api->entry_size(entry);
      if (declared < 0 || static_cast<std::uint64_t>(declared) > max_unpacked - unpacked) return too_big();
      counted = static_cast<std::uint64_t>(declared);
      unpacked += counted;
    }
    api->entry_copy_pathname(entry, inside->c_str());

    if (api->write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(out.get(), "cannot write entry"));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int r = api->read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_error(in.get(), "cannot read entry"));
        // Data may run past the declared size (or come without one): the end counts too.
        const auto end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
        if (end > counted) {
          if (end - counted > max_unpacked - unpacked) return too_big();
          unpacked += end - counted;
          counted = end;
        }
        if (api->write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(archive_error(out.get(), "cannot write entry"));
        }
      }
    }
    if (api->write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(out.get(), "cannot finish entry"));
    }
  }
  if (api->write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(out.get(), "cannot finish extraction"));
  }
  return {};
}

bool is_app_bundle(const std::filesystem::path& folder) {
  // Links are not followed: a bundle replaced whole must be the folder itself, and so must
  // what the marker and the program are.
  const auto is = [](const std::filesystem::path& path, std::filesystem::file_type type) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == type;
  };
  using Type = std::filesystem::file_type;
  return is(folder, Type::directory) && is(folder / BUNDLE_PROGRAM, Type::regular) &&
         is(folder / BUNDLE_MARKER, Type::regular);
}

std::expected<std::filesystem::path, std::string> find_app_bundle(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(ec ? ec.message() : folder.native() + " is not a folder");
  }
  auto bundle = folder / BUNDLE_NAME;
  if (!is_app_bundle(bundle)) return std::unexpected(std::string("no zorvel bundle in archive"));
  return bundle;
}

std::optional<std::filesystem::path> app_bundle_root_from_exe(const std::filesystem::path& exe) {
  auto root = parent_of(exe);
  if (!root || exe.filename() != BUNDLE_PROGRAM || !is_app_bundle(*root)) return std::nullopt;
  return root;
}

bool parent_is_writable(const std::filesystem::path& path) {
  const auto parent = parent_of(path);
  if (!parent) return false;
  const auto probe = *parent / (".zorvel-write-probe." + std::to_string(::getpid()));
  bool written = false;
  {
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    written = fd && write_all(fd.get(), "x") && fd.reset();
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return written;
}

std::string shell_quote(const std::filesystem::path& path) {
  const std::string text = paint_core::utf8::repair(path.native());
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string render_updater_script(const UpdateInstallParams& params) {
  const std::string work_dir = shell_quote(params.work_dir);
  const std::string backup = shell_quote(params.backup);
  const std::string target = shell_quote(params.target);
  const std::string staged = shell_quote(params.staged_app);
  const std::string incoming = shell_quote(params.incoming);
  // Through pkexec only the swap runs as root, handed over as the function's text: the
  // script in the user's folder is not read again with administrator rights.
  const std::string swap =
      params.needs_admin ? shell_quote(params.pkexec) + " /bin/bash -c \"$(declare -f swap); swap\"" : "swap";
  std::string s;
  s += "#!/bin/bash\n";
  s += "trap '' HUP\n";
  s += "exec >>" + work_dir + "/updater.log 2>&1\n";
  // The copy is made beside the installed bundle first, so that only two renames stand
  // between the old program and the new one; whatever fails, the old one is left in place.
  s += "swap() {\n";
  s += "  if [ ! -e " + target + " ] && [ -e " + backup + " ]; then mv -T " + backup + " " + target + "; fi\n";
  s += "  rm -rf " + incoming + " " + backup + "\n";
  s += "  if ! cp -a --no-preserve=ownership -T " + staged + " " + incoming + "; then\n";
  s += "    rm -rf " + incoming + "\n";
  s += "    return 1\n";
  s += "  fi\n";
  s += "  if ! mv -T " + target + " " + backup + "; then\n";
  s += "    rm -rf " + incoming + "\n";
  s += "    return 1\n";
  s += "  fi\n";
  s += "  if mv -T " + incoming + " " + target + "; then\n";
  s += "    rm -rf " + backup + "\n";
  s += "    return 0\n";
  s += "  fi\n";
  s += "  rm -rf " + target + "\n";
  s += "  mv -T " + backup + " " + target + "\n";
  s += "  return 1\n";
  s += "}\n";
  s += "for i in $(seq 1 50); do\n";
  s += "  kill -0 " + std::to_string(params.pid) + " 2>/dev/null || break\n";
  s += "  sleep 0.2\n";
  s += "done\n";
  s += "if " + swap + "; then\n";
  s += "  echo \"$(date '+%F %T') updated\"\n";
  s += "else\n";
  s += "  echo \"$(date '+%F %T') update failed: the installed program is kept\"\n";
  s += "fi\n";
  s += "if [ ! -e " + target + " ] && [ -e " + backup + " ]; then mv -T " + backup + " " + target + "; fi\n";
  // The program comes back as this script's user, with the environment it was started
  // with (display, session bus, language), and takes hang-ups again.
  s += "trap - HUP\n";
  s += "exec " + shell_quote(params.target / BUNDLE_PROGRAM) + " </dev/null\n";
  return s;
}

std::vector<std::string> updater_command(const std::filesystem::path& script_path) {
  return {"/bin/bash", script_path.native()};
}

std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to launch"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return std::unexpected(errno_text(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd report_read(pipe_fds[0]);
  Fd report_write(pipe_fds[1]);

  // Only async-signal-safe calls between fork and exec: other threads may hold locks.
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(errno_text(errno));
  if (middle == 0) {
    // A session of its own: nothing of ours (a terminal's hang-up, a signal to our group)
    // reaches what is started.
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(devnull.get(), STDIN_FILENO);
      ::dup2(devnull.get(), STDOUT_FILENO);
      ::dup2(devnull.get(), STDERR_FILENO);
      // The window system connection and the like must not live on in the script.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(args[0], args.data(), environ);
      const int error = errno;
      [[maybe_unused]] const auto n = ::write(report_write.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      const int error = errno;
      [[maybe_unused]] const auto n = ::write(report_write.get(), &error, sizeof error);
    }
    // Ends at once: the program is adopted by the system, and no copy of this process
    // stays behind as its parent for as long as it runs.
    ::_exit(child < 0 ? 127 : 0);
  }

  report_write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(errno_text(error));
  return {};
}

std::expected<void, std::string> spawn_updater(const std::filesystem::path& script_path, std::string_view script_text) {
  {
    Fd fd(::open(script_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(errno_text(errno));
    if (!write_all(fd.get(), script_text)) return std::unexpected(errno_text(errno));
    if (!fd.reset()) return std::unexpected(errno_text(errno));
  }
  std::error_code ec;
  std::filesystem::permissions(script_path, static_cast<std::filesystem::perms>(0755),
                               std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());
  return launch_detached(updater_command(script_path));
}

std::expected<UpdateInstallParams, std::string> update_install_params(const UpdateMessage::ReadyToInstall& ready,
                                                                      const std::filesystem::path& exe,
                                                                      std::uint32_t pid, std::filesystem::path pkexec) {
  auto target = app_bundle_root_from_exe(exe);
  if (!target) return std::unexpected("not running from an installed bundle: " + exe.native());
  const auto with_suffix = [&](std::string_view suffix) {
    auto path = *target;
    path.replace_filename(target->filename().native() + std::string(suffix));
    return path;
  };
  const bool needs_admin = !parent_is_writable(*target);
  // Without it the script would only find out after this process has gone.
  if (needs_admin && ::access(pkexec.c_str(), X_OK) != 0) {
    return std::unexpected(target->parent_path().native() + " is not writable, and " + pkexec.native() +
                           " is not there to ask for administrator rights");
  }
  return UpdateInstallParams{*target, ready.staged_app, with_suffix(".bak"), ready.work_dir,
                             pid,     needs_admin,      with_suffix(".new"), std::move(pkexec)};
}

std::expected<UpdateInstallParams, std::string> update_install_params(const UpdateMessage::ReadyToInstall& ready) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return update_install_params(ready, exe, static_cast<std::uint32_t>(::getpid()));
}

std::expected<void, std::string> launch_installer(const UpdateInstallParams& params) {
  note_in_update_log(params.work_dir, "installing " + params.staged_app.native() + " as " + params.target.native() +
                                          (params.needs_admin ? " through " + params.pkexec.native() : ""));
  return spawn_updater(params.work_dir / "updater.sh", render_updater_script(params));
}

std::expected<void, std::string> hand_over_update(const UpdateMessage::ReadyToInstall& ready,
                                                  const std::filesystem::path& exe, std::uint32_t pid) {
  const auto params = update_install_params(ready, exe, pid);
  if (!params) return std::unexpected(params.error());
  return launch_installer(*params);
}

void note_in_update_log(const std::filesystem::path& work_dir, std::string_view line) {
  Fd fd(::open((work_dir / "updater.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::array<char, 32> stamp{};
  const std::size_t length =
      ::localtime_r(&now, &local) ? std::strftime(stamp.data(), stamp.size(), "%F %T ", &local) : 0;
  std::string text(stamp.data(), length);
  text += paint_core::utf8::repair(line);
  text += '\n';
  write_all(fd.get(), text);
}

}  // namespace zorvel
