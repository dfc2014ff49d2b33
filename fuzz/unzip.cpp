// Unpacking a downloaded update: whatever the archive holds, nothing may land outside the
// destination. The destination sits three folders deep inside this process's own folder, so
// an entry that climbs out lands somewhere the check below sees.

#include <set>

#include "fuzz_support.hpp"
#include "update/update.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Folder folder;
  const fs::path archive = folder.path() / "update.zip";
  const fs::path destination = folder.path() / "a" / "b" / "extracted";
  fuzz::Folder::clear(folder.path(), false);
  fs::create_directories(destination);
  fuzz::write_file(archive, {data, size});

  (void)zorvel::extract_archive(archive, destination);

  const std::set<fs::path> expected = {archive, folder.path() / "a", folder.path() / "a" / "b", destination};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder.path(), error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path() == destination) {
      it.disable_recursion_pending();
      continue;
    }
    fuzz::require(expected.contains(it->path()), "written outside the destination: " + it->path().string());
  }
  fuzz::require(!error, "cannot list the folder: " + error.message());
  fuzz::require(fs::file_size(archive, error) == size, "the archive itself was changed");
  for (const fs::path& path : expected) {
    fuzz::require(
        fs::symlink_status(path).type() == (path == archive ? fs::file_type::regular : fs::file_type::directory),
        "replaced outside the destination: " + path.string());
  }
  return 0;
}
