/*
 * Checks the updater from the bottom up: version and manifest parsing, digests, bundle search, the
 * generated installer script, launching it, and the controller that ties these together. Most
 * tests are tables of inputs and expected results, run by one loop that names the failing case.
 * The launch tests start real programs and learn what happened from files those programs write
 * into a temporary folder. The controller tests send a message as a worker would, drain it on the
 * test's own thread and compare the resulting state, so they need no worker thread. Where no
 * worker runs, the flag and the state are set by hand first.
 */
#include "update/update.hpp"
#include "update/update_controller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bundle_fixture.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorvel::ManualCheckResult;
using zorvel::UpdateCheckState;
using zorvel::UpdateManifest;
using zorvel::UpdateMessage;
using zorvel::UpdateVersion;
using zorvel_test::read_text;
using zorvel_test::TempDir;
using zorvel_test::write_file;

// Builds a manifest whose digest is fixed and which has no notes, so two calls with the same
// version and address compare equal. The state comparisons further down rest on that.
UpdateManifest manifest(const std::string& version, std::string url = "https://h.example/a.zip") {
  // The parse result is dereferenced unchecked, so callers must pass a version that parses.
  return UpdateManifest{std::move(url), "abc123", std::nullopt, *UpdateVersion::parse(version)};
}

// ---- versions ----

TEST(UpdateVersion, ParsesAndRejects) {
  struct Case {
    const char* text;
    std::optional<UpdateVersion> expected;
  };
  // The suffix is cut at the first "-" or "+" before the fields are split, which is why
  // "1.2-rc.1.2.3" gives 1.2.0 and not too many fields. A field must be all digits and fit 32
  // bits: 4294967295 passes, 4294967296 is refused and does not wrap to 0. White space is dropped
  // only around the whole text, so "1 .2" fails.
  const Case cases[] = {
      {"1.2.3", UpdateVersion{1, 2, 3}},
      {"2", UpdateVersion{2, 0, 0}},
      {"1.4", UpdateVersion{1, 4, 0}},
      {" \t1.2.3\n ", UpdateVersion{1, 2, 3}},
      {"\u3000\u00a01.2.3\u2029", UpdateVersion{1, 2, 3}},  // Unicode white space
      {"1.2.3-beta", UpdateVersion{1, 2, 3}},
      {"0.1.1-rc1", UpdateVersion{0, 1, 1}},
      {"1.2.3+build.7", UpdateVersion{1, 2, 3}},
      {"1.2-rc.1.2.3", UpdateVersion{1, 2, 0}},  // the suffix may hold dots
      {"007.010.0", UpdateVersion{7, 10, 0}},
      {"4294967295.0.4294967295", UpdateVersion{4294967295u, 0, 4294967295u}},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1 .2", std::nullopt},
      {"1.2.x", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
      {"\xff"
       "1.2.3",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so one comparison covers a wrong number, a wrongly accepted text
    // and a wrongly refused one.
    EXPECT_EQ(UpdateVersion::parse(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(UpdateVersion, OrdersNumericallyFieldByField) {
  // The pair 1.9.0 and 1.10.0 tells a numeric order from a text order, in which "1.10" would come
  // first. Short forms are filled with zeros, so "10" is compared as 10.0.0 with 9.9.9.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.1.1", "0.1.2"}, {"0.1.1", "0.2"}, {"0.1.1", "1"},     {"1.9.0", "1.10.0"},
      {"1.2.9", "1.3.0"}, {"9.9.9", "10"},  {"0.0.0", "0.0.1"}, {"4294967294", "4294967295"},
  };
  for (const auto& [lo, hi] : ascending) {
    EXPECT_LT(*UpdateVersion::parse(lo), *UpdateVersion::parse(hi)) << lo << " < " << hi;
    EXPECT_GT(*UpdateVersion::parse(hi), *UpdateVersion::parse(lo)) << hi << " > " << lo;
  }
  // Missing fields count as zero, and a suffix has no say in the order: 0.1.1-rc1 equals 0.1.1, so
  // neither is an update to the other.
  EXPECT_EQ(UpdateVersion::parse("2"), UpdateVersion::parse("2.0.0"));
  EXPECT_EQ(UpdateVersion::parse("0.1.1-rc1"), UpdateVersion::parse("0.1.1"));
}

TEST(UpdateVersion, DisplaysAndKnowsTheBuildVersion) {
  EXPECT_EQ((UpdateVersion{1, 2, 3}.to_string()), "1.2.3");
  EXPECT_EQ(UpdateVersion::parse("007.1")->to_string(), "7.1.0");
  // The expected build version is written out here, so raising the program's version means
  // changing this line as well.
  EXPECT_EQ(zorvel::current_version(), (UpdateVersion{0, 1, 1}));
}

// ---- the string extractor ----

TEST(JsonStringField, FollowsItsTextSearchRules) {
  struct Case {
    const char* document;
    const char* key;
    std::optional<std::string> expected;
  };
  // The search looks for the key in its quotes, then the next colon, then the text between the
  // next two quotes. For the document with "a": "url", "b": "x", the needle is found as the value
  // of "a", the next colon is the one after "b", and the result is x. The manifest tests build on
  // the same behaviour.
  const Case cases[] = {
      {R"({"url": "https://x/a.zip"})", "url", "https://x/a.zip"},
      {R"({"url":"a"})", "missing", std::nullopt},
      {R"({"url""a"})", "url", std::nullopt},  // no colon
      {R"({"url": 5})", "url", std::nullopt},  // no string anywhere after
      {R"({"url": "unterminated)", "url", std::nullopt},
      {R"({"notes": ""})", "notes", ""},
      // A number value makes the extractor take the next quoted text, a key here.
      {R"({"url": 5, "notes": "n"})", "url", "notes"},
      // Escapes are not decoded, and an escaped quote ends the value.
      {R"({"url": "a\/b"})", "url", R"(a\/b)"},
      {R"({"notes": "say \"hi\""})", "notes", R"(say \)"},
      // Whatever lies between key and colon and between colon and quote is skipped.
      {R"({"url" junk : [ "v"})", "url", "v"},
      // The first occurrence wins, even inside another value.
      {R"({"a": "url", "b": "x", "url": "y"})", "url", "x"},
      {R"({"url": "first", "url": "second"})", "url", "first"},
      // The quotes are part of the needle: another key ending in the name is no match.
      {R"({"download_url": "a", "url": "b"})", "url", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvel::json_string_field(c.document, c.key), c.expected) << c.document;
  }
}

// ---- manifests ----

TEST(UpdateManifest, ParsesAndRejects) {
  struct Case {
    const char* document;
    std::optional<UpdateManifest> expected;
  };
  // A manifest needs a version that parses and an address and a digest that are not empty. The
  // digest comes out in lower case, empty notes become no notes at all, and unknown keys are
  // ignored.
  const Case cases[] = {
      {R"({"version": "1.2.3", "url": "app.zip", "sha256": "ABCDEF", "notes": "Fixes"})",
       UpdateManifest{"app.zip", "abcdef", "Fixes", {1, 2, 3}}},
      {R"({"version": "0.2", "url": "a", "sha256": "ab", "notes": ""})",
       UpdateManifest{"a", "ab", std::nullopt, {0, 2, 0}}},
      {R"({"version": "0.2", "url": "a", "sha256": "ab", "extra": {"k": 1}})",
       UpdateManifest{"a", "ab", std::nullopt, {0, 2, 0}}},
      // "url" holding a number reads the next quoted text.
      {R"({"version": "1.0.0", "sha256": "ab", "url": 7, "notes": "n"})",
       UpdateManifest{"notes", "ab", "n", {1, 0, 0}}},
      {R"({"version": "1.0.0", "url": "a"})", std::nullopt},
      {R"({"url": "a", "sha256": "ab"})", std::nullopt},
      {R"({"version": "v1.0", "url": "a", "sha256": "ab"})", std::nullopt},
      {R"({"version": "1.0", "sha256": "ab"})", std::nullopt},
      {R"({"version": "1.0", "url": "", "sha256": "ab"})", std::nullopt},
      {R"({"version": "1.0", "url": "a", "sha256": ""})", std::nullopt},
      {"not json at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvel::parse_update_manifest(c.document), c.expected) << c.document;
  }
}

TEST(ResolveManifestAssetUrl, FollowsTheResolutionRules) {
  // The folder of this address is named "downloads", which matters for the asset
  // "downloads/app.zip" in the table.
  constexpr const char* MANIFEST = "https://h.example/downloads/latest.json";
  struct Case {
    const char* manifest;
    const char* asset;
    std::optional<std::string> expected;
  };
  // A relative asset is joined to the manifest's folder, unless its first folder has the same name
  // as the manifest's last one; then it starts at the host. From /a/b/latest.json, "b/c.zip" gives
  // /b/c.zip, while "a/c.zip" gives /a/b/a/c.zip. An asset with a scheme of its own is taken as it
  // is, so it resolves even when the manifest address has no scheme. Otherwise the manifest
  // address needs both a scheme and a host.
  const Case cases[] = {
      {MANIFEST, "app-1.2.3.zip", "https://h.example/downloads/app-1.2.3.zip"},
      {MANIFEST, "downloads/app.zip", "https://h.example/downloads/app.zip"},
      {MANIFEST, "/files/app.zip", "https://h.example/files/app.zip"},
      {MANIFEST, "https://cdn.example/x.zip", "https://cdn.example/x.zip"},
      {MANIFEST, "s3+v-1.x://b/x.zip", "s3+v-1.x://b/x.zip"},
      {MANIFEST, "  app.zip \n", "https://h.example/downloads/app.zip"},
      {MANIFEST, "", std::nullopt},
      {MANIFEST, " \t ", std::nullopt},
      // Not a scheme: the text before "://" has a space, or there is none.
      {MANIFEST, "a b://c", "https://h.example/downloads/a b://c"},
      {MANIFEST, "://x", "https://h.example/downloads/://x"},
      {" https://h.example/latest.json ", "a.zip", "https://h.example/a.zip"},
      {"https://h.example", "a.zip", "https://h.example/a.zip"},
      {"https://h.example/", "a.zip", "https://h.example/a.zip"},
      {"https://h.example/a/b/latest.json", "c.zip", "https://h.example/a/b/c.zip"},
      {"https://h.example/a/b/latest.json", "b/c.zip", "https://h.example/b/c.zip"},
      {"https://h.example/a/b/latest.json", "a/c.zip", "https://h.example/a/b/a/c.zip"},
      {"https://h.example/a/b/", "c.zip", "https://h.example/a/b/c.zip"},
      // A query is part of the path up to its last "/".
      {"https://h.example/downloads/latest.json?v=1/2", "a.zip", "https://h.example/downloads/latest.json?v=1/a.zip"},
      {"h.example/latest.json", "a.zip", std::nullopt},
      {"://h.example/latest.json", "a.zip", std::nullopt},
      {"https:///latest.json", "a.zip", std::nullopt},
      {"https:///latest.json", "/a.zip", std::nullopt},
      {"h.example/latest.json", "https://cdn/x.zip", "https://cdn/x.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvel::resolve_manifest_asset_url(c.manifest, c.asset), c.expected) << c.manifest << " + " << c.asset;
  }
}

TEST(UpdateManifest, ResolvingTheDownloadUrlKeepsOrDropsTheManifest) {
  // The address comes back resolved while the other fields are carried over, as the digest check
  // shows.
  auto resolved =
      zorvel::with_resolved_download_url(manifest("1.0", "app.zip"), "https://h.example/downloads/latest.json");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->download_url, "https://h.example/downloads/app.zip");
  EXPECT_EQ(resolved->sha256, "abc123");
  // A relative asset cannot be resolved without a scheme in the manifest address, and then no
  // manifest is returned at all, so a caller never gets one with a half-resolved address.
  EXPECT_FALSE(zorvel::with_resolved_download_url(manifest("1.0", "app.zip"), "no-scheme/latest.json"));
}

// ---- digests ----

TEST(Sha256Matches, IgnoresCaseAndSurroundingSpace) {
  struct Case {
    const char* expected;
    const char* actual;
    bool matches;
  };
  // Both sides are trimmed and compared without regard to case. Blank digests match nothing, not
  // even each other, so a missing digest can never pass as a verified one.
  const Case cases[] = {
      {"ABCDEF", "abcdef", true},
      {" \tAbCdEf\n", "abcdef\n", true},
      {"abcdef", "abcdee", false},
      {"abc", "abcd", false},
      {"", "", false},
      {"  ", "  ", false},
      {"abc", "", false},
      {"", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorvel::sha256_matches(c.expected, c.actual), c.matches)
        << '"' << c.expected << "\" vs \"" << c.actual << '"';
  }
}

TEST(ComputeFileSha256, MatchesKnownDigestsAndReportsMissingFiles) {
  TempDir dir;
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read buffer.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : cases) {
    write_file(dir.path() / "f", content);
    EXPECT_EQ(zorvel::compute_file_sha256(dir.path() / "f"), digest) << content.size() << " bytes";
  }
  // An unreadable file must give no result. The digest of zero bytes, the first case above, would
  // look like a successful read of an empty file.
  EXPECT_FALSE(zorvel::compute_file_sha256(dir.path() / "missing"));
  EXPECT_FALSE(zorvel::compute_file_sha256(dir.path()));  // a folder cannot be read
}

// ---- bundles and folders ----

TEST(FindAppBundle, TakesOnlyTheTopLevelZorvelFolderWhenItIsABundle) {
  using zorvel_test::make_bundle;
  struct Case {
    const char* what;
    // Each case fills a fresh temporary folder of its own, so nothing left by one case can make
    // another pass.
    std::function<void(const fs::path&)> make;  // in the folder searched
    bool found;
  };
  const Case cases[] = {
      {"a bundle", [](const fs::path& d) { make_bundle(d / "zorvel", "1.0"); }, true},
      {"a bundle beside other things",
       [](const fs::path& d) {
         fs::create_directories(d / "__MACOSX");
         write_file(d / "notes", "x");
         make_bundle(d / "zorvel", "1.0");
       },
       true},
      {"a bundle in a subfolder", [](const fs::path& d) { make_bundle(d / "dist" / "zorvel", "1.0"); }, false},
      {"a bundle under another name", [](const fs::path& d) { make_bundle(d / "Zorvel", "1.0"); }, false},
      {"a versioned name", [](const fs::path& d) { make_bundle(d / "zorvel-1.0", "1.0"); }, false},
      {"a folder without the marker",
       [](const fs::path& d) {
         // The bundle is made whole first and then loses one piece, so the missing marker is the
         // only reason left for refusing it. The next case does the same with the program.
         make_bundle(d / "zorvel", "1.0");
         fs::remove(d / "zorvel" / zorvel::BUNDLE_MARKER);
       },
       false},
      {"a folder without the program",
       [](const fs::path& d) {
         make_bundle(d / "zorvel", "1.0");
         fs::remove(d / "zorvel" / zorvel::BUNDLE_PROGRAM);
       },
       false},
      {"a program that is a link",
       [](const fs::path& d) {
         make_bundle(d / "zorvel", "1.0");
         // The link leads to a real program in the same folder and would run, yet it is refused:
         // the program has to be a regular file.
         fs::rename(d / "zorvel" / "zorvel", d / "zorvel" / "real");
         fs::create_symlink("real", d / "zorvel" / "zorvel");
       },
       false},
      // A link named like the bundle could lead anywhere; the bundle must be the folder itself.
      {"a link to a bundle",
       [](const fs::path& d) {
         make_bundle(d / "real", "1.0");
         fs::create_directory_symlink("real", d / "zorvel");
       },
       false},
      {"a file of that name", [](const fs::path& d) { write_file(d / "zorvel", "x"); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    // The result is either the path of the bundle or an error text, and the text for an archive
    // without a bundle is compared word for word below.
    const auto result = zorvel::find_app_bundle(dir.path());
    if (c.found) {
      EXPECT_EQ(result, dir.path() / "zorvel") << c.what;
    } else {
      EXPECT_EQ(result, std::unexpected(std::string("no zorvel bundle in archive"))) << c.what;
    }
  }
  TempDir dir;
  const auto missing = zorvel::find_app_bundle(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // A folder that cannot be read must be told apart from one that was read and holds no bundle, so
  // the error must be a different text.
  EXPECT_NE(missing.error(), "no zorvel bundle in archive");
}

TEST(AppBundleRootFromExe, IsTheProgramsFolderOnlyWhenThatIsABundle) {
  TempDir dir;
  const auto installed = dir.path() / "it's a prefix" / "lib" / "zorvel";
  zorvel_test::make_bundle(installed, "1.0");
  // This build folder holds a file with the program's name but no marker, so the name alone must
  // not make it a bundle.
  fs::create_directories(dir.path() / "build" / "bin");
  write_file(dir.path() / "build" / "bin" / "zorvel", "x");
  write_file(installed / "zorvel-helper", "x");
  // The program must both lie in a bundle and be the bundle's own program: zorvel-helper sits in
  // the right folder and still gets no root. Relative, empty and missing paths give no root
  // either, without an error.
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {installed / "zorvel", installed},
      // A run from the build tree has no bundle.
      {dir.path() / "build" / "bin" / "zorvel", std::nullopt},
      {installed / "zorvel-helper", std::nullopt},
      {dir.path() / "missing" / "zorvel", std::nullopt},
      {"/usr/bin/zorvel", std::nullopt},
      {"zorvel", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [exe, root] : cases) {
    EXPECT_EQ(zorvel::app_bundle_root_from_exe(exe), root) << exe;
  }
}

TEST(ParentIsWritable, ProbesTheParentFolderAndCleansUp) {
  TempDir dir;
  // The bundle named here does not exist and need not: only the folder around it is probed,
  // because that is where a swap renames things.
  EXPECT_TRUE(zorvel::parent_is_writable(dir.path() / "Zorvel.app"));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe file was left behind";
  EXPECT_FALSE(zorvel::parent_is_writable(dir.path() / "missing" / "Zorvel.app"));
  // The root folder has no folder above it in which it could be swapped, so the answer is no
  // whoever runs the test.
  EXPECT_FALSE(zorvel::parent_is_writable("/"));
  // Root may write in spite of the permission bits, so this part would fail for root and is left
  // out.
  if (::geteuid() != 0) {
    fs::create_directories(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(zorvel::parent_is_writable(dir.path() / "locked" / "Zorvel.app"));
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  }
}

TEST(UpdateWorkdir, LivesInTheUserCachesPerVersion) {
  EXPECT_EQ(zorvel::update_workdir("/home/u/.cache", {1, 2, 3}), fs::path("/home/u/.cache/zorvel/update/1.2.3"));

  // The environment as the test found it comes back afterwards.
  struct Saved {
    const char* name;
    // An absent value means the variable was not set, which is not the same as being set to an
    // empty text. The restore loop needs the difference.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(name);
    // The value is copied into a string at once, since the pointer from getenv may no longer hold
    // after the setenv and unsetenv calls below.
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  struct Case {
    const char* home;
    const char* cache;
    std::optional<fs::path> folder;
  };
  // XDG_CACHE_HOME wins when it is an absolute path, even without HOME. A relative or empty one
  // falls back to .cache under HOME, and with neither variable there is no folder.
  const Case cases[] = {
      {"/home/u", nullptr, "/home/u/.cache"},
      {"/home/u", "/var/cache/u", "/var/cache/u"},
      {"/home/u", "relative/cache", "/home/u/.cache"},  // only an absolute path counts
      {"/home/u", "", "/home/u/.cache"},
      {nullptr, "/var/cache/u", "/var/cache/u"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each case, so no value from the case before, or from
    // the test's own environment, can decide the result.
    for (const auto& [name, value] : {std::pair{"HOME", c.home}, std::pair{"XDG_CACHE_HOME", c.cache}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    EXPECT_EQ(zorvel::user_cache_folder(), c.folder)
        << (c.home ? c.home : "no HOME") << ", " << (c.cache ? c.cache : "no XDG_CACHE_HOME");
  }
  // The checks above are EXPECT and not ASSERT, so a failed case does not leave the function
  // before the environment is restored. Keep it that way when adding checks.
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

// ---- the installer script ----

TEST(ShellQuote, SurvivesTheShell) {
  const char* paths[] = {
      "/Applications/Zorvel.app",
      "/Users/o'neil/it's here/Zorvel.app",
      "/tmp/$(touch pwned) `id` \"quoted\" back\\slash; rm -rf x",
      "/tmp/''/new\nline",
  };
  for (const char* path : paths) {
    const std::string command = "printf '%s' " + zorvel::shell_quote(path);
    // The path is quoted twice because two shells read it: the one popen starts takes off the
    // outer quotes, and bash takes off the inner ones. A quote handled wrongly at either level
    // changes the output.
    std::FILE* pipe = ::popen(("/bin/bash -c " + zorvel::shell_quote(command)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string echoed;
    std::array<char, 256> buffer{};
    // A read of zero bytes ends the loop, which happens once the shell has closed its end of the
    // pipe.
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
      echoed.append(buffer.data(), n);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    // The printf format adds no newline, so the output must equal the path byte for byte,
    // including the newline inside the last one.
    EXPECT_EQ(echoed, path);
  }
  // Within single quotes a shell has no escape, so the quote is closed, an escaped apostrophe is
  // added and the quote is opened again.
  EXPECT_EQ(zorvel::shell_quote("/a/it's"), R"('/a/it'\''s')");
  // A byte that is not valid UTF-8 comes out as U+FFFD, the three bytes EF BF BD, so the script
  // text stays valid UTF-8.
  EXPECT_EQ(zorvel::shell_quote("/a/\xff.app"), "'/a/\xEF\xBF\xBD.app'");
}

TEST(RenderUpdaterScript, ProducesTheExactScriptForBothSwapForms) {
  zorvel::UpdateInstallParams params{
      "/home/o'neil/Apps/lib/zorvel",
      "/home/o'neil/.cache/zorvel/update/1.2.3/extracted/zorvel",
      "/home/o'neil/Apps/lib/zorvel.bak",
      "/home/o'neil/.cache/zorvel/update/1.2.3",
      4242,
      false,
      "/home/o'neil/Apps/lib/zorvel.new",
      "/usr/bin/pkexec",
  };
  // The order in swap matters. An installed bundle left aside by an earlier run is put back before
  // leftovers are deleted, or the only copy would be lost. The new bundle is copied beside the old
  // one first, so a failed copy leaves the target untouched and the replacement is two renames in
  // one folder. If the second rename fails, the backup goes back. The wait lasts at most 50 times
  // 0.2 seconds, 10 in all. Ignored signals survive exec, so HUP is restored before the program
  // starts.
  const std::string script = R"(#!/bin/bash
trap '' HUP
exec >>{work_dir}/updater.log 2>&1
swap() {
  if [ ! -e {target} ] && [ -e {backup} ]; then mv -T {backup} {target}; fi
  rm -rf {incoming} {backup}
  if ! cp -a --no-preserve=ownership -T {staged_app} {incoming}; then
    rm -rf {incoming}
    return 1
  fi
  if ! mv -T {target} {backup}; then
    rm -rf {incoming}
    return 1
  fi
  if mv -T {incoming} {target}; then
    rm -rf {backup}
    return 0
  fi
  rm -rf {target}
  mv -T {backup} {target}
  return 1
}
for i in $(seq 1 50); do
  kill -0 {pid} 2>/dev/null || break
  sleep 0.2
done
if {swap}; then
  echo "$(date '+%F %T') updated"
else
  echo "$(date '+%F %T') update failed: the installed program is kept"
fi
if [ ! -e {target} ] && [ -e {backup} ]; then mv -T {backup} {target}; fi
trap - HUP
exec {program} </dev/null
)";
  // Each path is one quoted word, and the program path is joined before quoting. The placeholder
  // for the swap call is not in this table because it differs between the two forms.
  const std::pair<std::string, std::string> fills[] = {
      {"{work_dir}", R"('/home/o'\''neil/.cache/zorvel/update/1.2.3')"},
      {"{pid}", "4242"},
      {"{backup}", R"('/home/o'\''neil/Apps/lib/zorvel.bak')"},
      {"{incoming}", R"('/home/o'\''neil/Apps/lib/zorvel.new')"},
      {"{staged_app}", R"('/home/o'\''neil/.cache/zorvel/update/1.2.3/extracted/zorvel')"},
      {"{target}", R"('/home/o'\''neil/Apps/lib/zorvel')"},
      {"{program}", R"('/home/o'\''neil/Apps/lib/zorvel/zorvel')"},
  };
  const auto filled = [&](const std::string& swap) {
    std::string body = script;
    for (const auto& [placeholder, text] : fills) {
      for (auto at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
        body.replace(at, placeholder.size(), text);
        // The search goes on behind the inserted text, so the loop ends even if that text held the
        // placeholder itself.
        at += text.size();
      }
    }
    // The swap call is filled in last, so its text is not searched for the placeholders above. The
    // 6 is the length of the placeholder, which occurs once.
    body.replace(body.find("{swap}"), 6, swap);
    return body;
  };
  EXPECT_EQ(zorvel::render_updater_script(params), filled("swap"));
  params.needs_admin = true;
  // The second form hands the text of the swap function to a new bash through pkexec. Only the
  // swap gets administrator rights; the waiting, the logging and the restart stay with the user.
  EXPECT_EQ(zorvel::render_updater_script(params),
            filled(R"('/usr/bin/pkexec' /bin/bash -c "$(declare -f swap); swap")"));
}

TEST(UpdaterCommand, PassesTheScriptPathAsOneUntouchedArgument) {
  const fs::path script = "/home/o'neil/My \"Caches\"/$(x)/updater.sh";
  // The command is a list of arguments and no shell splits it, so the path must appear without
  // quoting. Quotes added here would become part of the file name.
  EXPECT_EQ(zorvel::updater_command(script), (std::vector<std::string>{"/bin/bash", script.native()}));
}

// Waits up to a few seconds for a file written by a launched program.
std::string wait_for_file(const fs::path& path) {
  // The limit is 500 rounds of 10 milliseconds, 5 seconds. After that the loop simply ends, and
  // the caller's check on the text shows the failure.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A shell creates the file of a redirect before the text is in it, so seeing the file is not yet
  // enough for a reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer finish
  return read_text(path);
}

TEST(LaunchDetached, RunsWithNullStreamsAndLeavesNoCopyOfUsBehind) {
  TempDir dir;
  const auto report = dir.path() / "report";
  // The program reports, once it has settled, its parent, what that parent runs and where
  // its own output goes.
  const std::string script =
      "sleep 0.3; parent=$(cut -d' ' -f4 /proc/$$/stat); echo \"$parent "
      "$(readlink /proc/$parent/exe || echo none) $(readlink /proc/$$/fd/0) "
      "$(readlink /proc/$$/fd/1)\" > " +
      zorvel::shell_quote(report.native() + ".tmp") + "; mv " + zorvel::shell_quote(report.native() + ".tmp") + " " +
      zorvel::shell_quote(report);
  // The script sleeps 0.3 seconds so that any process in between can end and the final parent
  // shows in field 4 of its stat file. It writes under another name and renames the result, so the
  // waiting test never reads half a report.
  ASSERT_TRUE(zorvel::launch_detached({"/bin/bash", "-c", script}));
  std::istringstream fields(wait_for_file(report));
  pid_t parent = 0;
  std::string parent_program, in, out;
  // There are always four fields to read: the script prints "none" where it cannot read what the
  // parent runs, as may happen when the parent belongs to another user.
  fields >> parent >> parent_program >> in >> out;
  EXPECT_NE(parent, 0);
  EXPECT_NE(parent, ::getpid()) << "the program must not depend on us staying alive";
  // A copy of us as its parent would stay for as long as the program runs.
  EXPECT_NE(parent_program, fs::read_symlink("/proc/self/exe").native());
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");

  const auto missing = zorvel::launch_detached({(dir.path() / "no-such-program").native()});
  ASSERT_FALSE(missing);
  // Although the program runs detached, a failed start must come back to the caller with the
  // system's own message, since nobody would otherwise learn of it.
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()).message());
  // An empty command has no program to start and is an error.
  EXPECT_FALSE(zorvel::launch_detached({}));
}

TEST(SpawnUpdater, WritesAnExecutableScriptAndRunsItWithBash) {
  TempDir dir;
  const auto script = dir.path() / "updater.sh";
  // The old content is longer than the new on purpose: a write that did not cut the file first
  // would leave a tail of it behind the new script.
  write_file(script, "stale content that is longer than the new script\n");
  const std::string text = "echo ran > " + zorvel::shell_quote(dir.path() / "ran") + "\n";
  ASSERT_TRUE(zorvel::spawn_updater(script, text));
  EXPECT_EQ(read_text(script), text);
  EXPECT_EQ(fs::status(script).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(wait_for_file(dir.path() / "ran"), "ran\n");

  // The folder for the script has to be there already; where it is missing, the call reports a
  // failure.
  EXPECT_FALSE(zorvel::spawn_updater(dir.path() / "missing" / "updater.sh", text));
}

TEST(UpdateInstallParams, DeriveFromTheRunningBundleAndAskForRightsOnlyWithPkexec) {
  TempDir dir;
  // Readable to anyone: where_not_writable may look as another user.
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const auto lib = dir.path() / "lib";
  zorvel_test::make_bundle(lib / "zorvel", "1.0");
  const auto pkexec = dir.path() / "pkexec";
  write_file(pkexec, "#!/bin/sh\n");
  fs::permissions(pkexec, static_cast<fs::perms>(0755));
  // The staged bundle and the work folder need not exist for this test, which creates neither: the
  // parameters are still derived, with these paths passed on as they are.
  const UpdateMessage::ReadyToInstall ready{dir.path() / "w" / "extracted" / "zorvel", dir.path() / "w",
                                            manifest("1.0")};
  const auto exe = lib / "zorvel" / "zorvel";

  const auto params = zorvel::update_install_params(ready, exe, 77, pkexec);
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->target, lib / "zorvel");
  // The backup and the incoming copy are named after the target and lie beside it, so the script
  // can replace the bundle by renames within one folder.
  EXPECT_EQ(params->backup, lib / "zorvel.bak");
  EXPECT_EQ(params->incoming, lib / "zorvel.new");
  EXPECT_EQ(params->staged_app, ready.staged_app);
  EXPECT_EQ(params->work_dir, ready.work_dir);
  EXPECT_EQ(params->pid, 77u);
  EXPECT_FALSE(params->needs_admin);
  EXPECT_EQ(params->pkexec, pkexec);

  // Where the bundle's folder cannot be written, the swap asks for administrator rights, and
  // without pkexec there is no asking: the hand-over is refused before this process ends.
  const auto locked = [&](const fs::path& helper) {
    // The outcome is folded into one text, so a refusal, a direct swap and one through pkexec can
    // all be told apart by a single comparison for each helper path.
    return zorvel_test::where_not_writable(lib, [&] {
      const auto p = zorvel::update_install_params(ready, exe, 77, helper);
      if (!p) return "refused: " + p.error();
      return std::string(p->needs_admin ? "through " : "directly ") + p->pkexec.native();
    });
  };
  EXPECT_EQ(locked(pkexec), "through " + pkexec.native());
  EXPECT_EQ(locked(dir.path() / "no-pkexec"), "refused: " + lib.native() + " is not writable, and " +
                                                  (dir.path() / "no-pkexec").native() +
                                                  " is not there to ask for administrator rights");

  // A program outside a bundle has no target to replace, so this is refused by name, whatever
  // pkexec could do.
  const auto outside = zorvel::update_install_params(ready, "/usr/bin/zorvel", 77, pkexec);
  EXPECT_EQ(outside, std::unexpected(std::string("not running from an installed bundle: /usr/bin/zorvel")));
}

TEST(HandOverUpdate, FailsOutsideABundleWithoutWritingAScript) {
  TempDir dir;
  const UpdateMessage::ReadyToInstall ready{dir.path() / "extracted" / "zorvel", dir.path(), manifest("1.0")};
  // This test program does not run from a bundle.
  const auto here = zorvel::update_install_params(ready);
  ASSERT_FALSE(here);
  EXPECT_TRUE(here.error().starts_with("not running from an installed bundle: ")) << here.error();
  EXPECT_FALSE(zorvel::hand_over_update(ready, "/usr/bin/zorvel", 1));
  // The parameters are derived before anything is written, so a refused hand-over leaves no script
  // in the work folder.
  EXPECT_FALSE(fs::exists(dir.path() / "updater.sh"));
}

TEST(NoteInUpdateLog, AppendsDatedLines) {
  TempDir dir;
  zorvel::note_in_update_log(dir.path(), "first");
  zorvel::note_in_update_log(dir.path(), "second \xff");
  std::istringstream lines(read_text(dir.path() / "updater.log"));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 2u);
  // "2024-05-01 12:34:56 first": a date, a time, the text.
  EXPECT_EQ(seen[0].size(), 20u + 5u) << seen[0];
  EXPECT_TRUE(seen[0].ends_with(" first")) << seen[0];
  EXPECT_TRUE(seen[1].ends_with(" second \xEF\xBF\xBD")) << seen[1];
  zorvel::note_in_update_log(dir.path() / "missing", "nowhere");  // no folder: nothing, and no crash
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// ---- states and messages ----

TEST(UpdateCheckState, LabelsEveryState) {
  const auto texts = zorvel::InterfaceTexts::for_language(paint_core::Language::English);
  // Both failures share one label, so the user sees the same text for a failed check and a failed
  // download, though only the latter keeps a manifest. Checking and Installing look alike too.
  const std::pair<UpdateCheckState, const char*> cases[] = {
      {{UpdateCheckState::Idle{}}, "Update"},
      {{UpdateCheckState::Checking{}}, "Update..."},
      {{UpdateCheckState::UpToDate{}}, "Up to date"},
      {{UpdateCheckState::Available{manifest("1.2.3")}}, "Update 1.2.3"},
      {{UpdateCheckState::Downloading{manifest("1.2.3"), 60}}, "Update 60%"},
      {{UpdateCheckState::Downloading{manifest("1.2.3"), 0}}, "Update 0%"},
      {{UpdateCheckState::Installing{}}, "Update..."},
      {{UpdateCheckState::CheckFailed{}}, "Update check failed"},
      {{UpdateCheckState::DownloadFailed{manifest("1.2.3")}}, "Update check failed"},
  };
  for (const auto& [state, label] : cases) EXPECT_EQ(state.label(texts), label);
  const auto korean = zorvel::InterfaceTexts::for_language(paint_core::Language::Korean);
  // The version is shown with all three fields, so "2" appears as 2.0.0 after the translated word.
  EXPECT_EQ((UpdateCheckState{UpdateCheckState::Available{manifest("2")}}.label(korean)),
            std::string(korean.update) + " 2.0.0");
  EXPECT_EQ(UpdateCheckState{}.value.index(), 0u) << "the initial state is Idle";
}

std::vector<UpdateCheckState> every_state() {
  // One value for each state, for the tests that must hold whatever came before; a new state
  // belongs here too. They carry version 0.5, while messages in those tests bring 0.9 or 0.7, so a
  // kept state can be told from a replaced one.
  return {{UpdateCheckState::Idle{}},
          {UpdateCheckState::Checking{}},
          {UpdateCheckState::UpToDate{}},
          {UpdateCheckState::Available{manifest("0.5")}},
          {UpdateCheckState::Downloading{manifest("0.5"), 30}},
          {UpdateCheckState::Installing{}},
          {UpdateCheckState::CheckFailed{}},
          {UpdateCheckState::DownloadFailed{manifest("0.5")}}};
}

// A controller that counts its repaint requests and the unsaved-work questions it asks
// (always answered "stay"). Nothing here may reach the network: the address is unreachable.
struct Controller {
  // The count is shared with the repaint callback, which holds its own pointer and so stays valid
  // for as long as the callback does. It must be declared before the controller, whose initializer
  // copies it, and it is atomic because a worker may call back from its own thread.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  zorvel::UpdateController updates{[count = repaints] { ++*count; },
                                   {"https://invalid.invalid/downloads/latest.json", {}}};
  int asked = 0;

  // Starts from `state`, with a worker running unless told otherwise.
  explicit Controller(UpdateCheckState state = {}, bool running = true) {
    // The flag is set by hand along with the state, so a test can act as if a worker were running,
    // or had ended.
    updates.set_state_for_test(std::move(state), running);
  }
  // Takes one message as from a worker; true when the program would have to close.
  bool apply(UpdateMessage message) {
    // The message is queued before drain is called on the same thread, so it is taken in this very
    // call and no waiting is needed.
    EXPECT_TRUE(updates.worker_sender().send(std::move(message)));
    return updates.drain([this] {
      // Counting the question lets a test show that it was never asked, and the answer false keeps
      // the program open.
      ++asked;
      return false;
    });
  }
};

TEST(UpdateControllerDrain, AutomaticResultsNeverDisturbWorkUnderWay) {
  for (const auto& before : every_state()) {
    const std::string name = before.label(zorvel::InterfaceTexts::for_language(paint_core::Language::English));
    Controller c(before);
    // The message carries no manifest, meaning that nothing newer was found. It ends the worker
    // but changes no state, not even an earlier failure.
    EXPECT_FALSE(c.apply({UpdateMessage::AutoCheckFinished{}}));
    EXPECT_FALSE(c.updates.worker_running());
    EXPECT_EQ(c.updates.state(), before) << name;

    Controller d(before);
    d.apply({UpdateMessage::AutoCheckFinished{manifest("0.9")}});
    EXPECT_FALSE(d.updates.worker_running());
    // A busy state keeps its own work and the found version is dropped; any other state gives way
    // to the offer of 0.9, even one that already offered 0.5.
    if (before.busy()) {
      EXPECT_EQ(d.updates.state(), before) << name;
    } else {
      EXPECT_EQ(d.updates.state(), UpdateCheckState{UpdateCheckState::Available{manifest("0.9")}}) << name;
    }
    EXPECT_EQ(*d.repaints, 1) << "one repaint for each message taken";
  }
}

TEST(UpdateControllerDrain, ManualResultsAndFailuresReplaceAnyState) {
  const std::pair<ManualCheckResult, UpdateCheckState> results[] = {
      {{ManualCheckResult::UpToDate{}}, {UpdateCheckState::UpToDate{}}},
      {{ManualCheckResult::Available{manifest("0.9")}}, {UpdateCheckState::Available{manifest("0.9")}}},
      {{ManualCheckResult::Failed{}}, {UpdateCheckState::CheckFailed{}}},
  };
  for (const auto& before : every_state()) {
    for (const auto& [result, after] : results) {
      // A new controller is made for each pair, since the message changes the state that the next
      // pair has to start from.
      Controller c(before);
      c.apply({UpdateMessage::ManualCheckFinished{result}});
      EXPECT_FALSE(c.updates.worker_running());
      EXPECT_EQ(c.updates.state(), after);
    }
    Controller c(before);
    c.apply({UpdateMessage::DownloadFailed{manifest("0.7")}});
    EXPECT_FALSE(c.updates.worker_running());
    // The manifest comes from the message and not from the state before: 0.7 is kept although the
    // states carry 0.5.
    EXPECT_EQ(c.updates.state(), UpdateCheckState{UpdateCheckState::DownloadFailed{manifest("0.7")}});
  }
}

TEST(UpdateControllerDrain, ProgressOnlyMovesADownload) {
  for (const auto& before : every_state()) {
    Controller c(before);
    c.apply({UpdateMessage::DownloadProgress{75}});
    EXPECT_TRUE(c.updates.worker_running()) << "progress does not end the worker";
    // Only the percentage moves, from 30 to 75, and the manifest stays. In other states progress
    // is ignored, so a late message cannot bring a download back after it has failed.
    if (before.is<UpdateCheckState::Downloading>()) {
      EXPECT_EQ(c.updates.state(), (UpdateCheckState{UpdateCheckState::Downloading{manifest("0.5"), 75}}));
    } else {
      EXPECT_EQ(c.updates.state(), before);
    }
  }
}

TEST(UpdateControllerDrain, AStagedDownloadOutsideABundleIsOfferedAgainWithoutAsking) {
  TempDir dir;
  Controller c({UpdateCheckState::Downloading{manifest("0.5"), 100}});
  const UpdateMessage::ReadyToInstall ready{dir.path() / "extracted" / "zorvel", dir.path(), manifest("0.5")};
  // This test program does not run from a bundle.
  EXPECT_FALSE(c.apply({ready}));
  EXPECT_FALSE(c.updates.worker_running());
  EXPECT_EQ(c.updates.state(), UpdateCheckState{UpdateCheckState::DownloadFailed{manifest("0.5")}});
  // The hand-over is found impossible before the unsaved-work question, so the user is not
  // troubled for an update that cannot be installed.
  EXPECT_EQ(c.asked, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "updater.sh"));
  // The reason is kept where the installer would have written.
  EXPECT_NE(read_text(dir.path() / "updater.log").find(" not installed: not running from an installed bundle: "),
            std::string::npos);
}

TEST(UpdateController, TheAutomaticCheckWaitsSixHoursAndForOtherWork) {
  using namespace std::chrono;
  // The time is taken once and passed in, so the cases around the limit do not depend on how fast
  // the test runs.
  const auto now = steady_clock::now();
  struct Case {
    UpdateCheckState state;
    bool running;
    std::optional<steady_clock::time_point> last;
    bool due;
  };
  // With no check so far, one is due at once unless a worker runs or the state is busy. After a
  // check the limit itself counts: one millisecond short of the interval is not due, exactly the
  // interval is.
  const Case cases[] = {
      {{}, false, std::nullopt, true},
      {{}, true, std::nullopt, false},
      {{UpdateCheckState::Downloading{manifest("1"), 5}}, false, std::nullopt, false},
      {{UpdateCheckState::Installing{}}, false, std::nullopt, false},
      {{UpdateCheckState::Available{manifest("1")}}, false, std::nullopt, true},
      {{UpdateCheckState::CheckFailed{}}, false, std::nullopt, true},
      {{}, false, now - (zorvel::AUTO_UPDATE_CHECK_INTERVAL - seconds(1)), false},
      {{}, false, now - (zorvel::AUTO_UPDATE_CHECK_INTERVAL - milliseconds(1)), false},
      {{}, false, now - zorvel::AUTO_UPDATE_CHECK_INTERVAL, true},
      {{}, false, now, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Controller controller(c.state, c.running);
    // Postponing sets the time of the last check, so a time in the past stands for a check made
    // then.
    if (c.last) controller.updates.postpone_auto_check(*c.last);
    EXPECT_EQ(controller.updates.auto_check_due(now), c.due) << "case " << i;
  }
}

TEST(UpdateController, RefusesWorkWhileOtherWorkRunsOrNothingIsOffered) {
  for (const auto& before : every_state()) {
    for (bool running_before : {false, true}) {
      Controller c(before, running_before);
      // Only combinations that must be refused are tried. An accepted start would launch a worker
      // that goes to the network.
      if (running_before || before.busy()) {
        EXPECT_FALSE(c.updates.start_check());
        EXPECT_EQ(c.updates.state(), before);
        EXPECT_EQ(c.updates.worker_running(), running_before);
      }
      // A download also needs a manifest on offer, so it is refused in a state without one even
      // when nothing runs.
      if (running_before || !before.downloadable_manifest()) {
        EXPECT_FALSE(c.updates.start_download(fs::path("/tmp")));
        EXPECT_EQ(c.updates.state(), before);
        EXPECT_EQ(c.updates.worker_running(), running_before);
      }
      EXPECT_FALSE(c.updates.drain([] { return false; }));
      EXPECT_EQ(*c.repaints, 0) << "nothing started, nothing sent";
    }
  }
  Controller c({}, false);
  const auto now = std::chrono::steady_clock::now();
  // The last check is set to this very moment, so none is due and the call must leave the time,
  // the state and the worker flag as they are.
  c.updates.postpone_auto_check(now);
  EXPECT_FALSE(c.updates.maybe_start_auto_check(now));
  EXPECT_EQ(c.updates.last_auto_check(), now);
  EXPECT_FALSE(c.updates.worker_running());
  EXPECT_FALSE(c.updates.drain([] { return false; }));
  EXPECT_EQ(c.updates.state(), UpdateCheckState{});
  EXPECT_EQ(*c.repaints, 0);
}

TEST(UpdateController, ADownloadWithoutACacheFolderFailsAtOnce) {
  // These are the two states a download can start from here: a fresh offer and a failed attempt
  // being tried again.
  for (const auto& before : {UpdateCheckState{UpdateCheckState::Available{manifest("0.9")}},
                             UpdateCheckState{UpdateCheckState::DownloadFailed{manifest("0.9")}}}) {
    Controller c(before, false);
    EXPECT_FALSE(c.updates.start_download(std::nullopt));
    // The manifest stays with the failure, so the same version can be tried again once there is a
    // folder.
    EXPECT_EQ(c.updates.state(), UpdateCheckState{UpdateCheckState::DownloadFailed{manifest("0.9")}});
    EXPECT_FALSE(c.updates.worker_running());
    // The state changed without any worker message, so the controller has to ask for the repaint
    // itself.
    EXPECT_EQ(*c.repaints, 1);
  }
}

// ---- the channel ----

TEST(UpdateChannel, DeliversEveryMessageInOrderFromManySenders) {
  auto channel = zorvel::UpdateChannel::open();
  EXPECT_FALSE(channel.rx.try_recv());
  constexpr int SENDERS = 4;
  constexpr int EACH = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    // Each thread holds its own copy of the sender, and all the copies feed the one receiver.
    senders.emplace_back([tx = channel.tx, s] {
      for (int i = 0; i < EACH; ++i) {
        // The sender is encoded in the manifest's major number, the order in minor.
        tx.send({UpdateMessage::AutoCheckFinished{manifest(std::to_string(s) + "." + std::to_string(i))}});
      }
    });
  }
  // The reads below do not wait for messages, so all the senders must have finished before the
  // first one.
  for (auto& t : senders) t.join();
  std::vector<int> next(SENDERS, 0);
  int total = 0;
  // One message is taken singly and put back in front of the rest, so the order is checked across
  // both ways of reading.
  auto first = channel.rx.try_recv();
  ASSERT_TRUE(first);
  auto rest = channel.rx.drain();
  rest.insert(rest.begin(), std::move(*first));
  for (const auto& message : rest) {
    const auto& version = std::get<UpdateMessage::AutoCheckFinished>(message.value).manifest->version;
    // The array holds the next number expected from each sender. Messages of different threads may
    // mix freely, but those of sender 2 must arrive as 2.0, 2.1, 2.2 and so on; a lost, doubled or
    // swapped one breaks the count.
    EXPECT_EQ(static_cast<int>(version.minor), next[version.major]++);
    ++total;
  }
  EXPECT_EQ(total, SENDERS * EACH);
  EXPECT_TRUE(channel.rx.drain().empty());
}

TEST(UpdateChannel, DropsMessagesOnceTheReceiverIsGone) {
  auto channel = zorvel::UpdateChannel::open();
  const zorvel::UpdateSender tx = channel.tx;
  EXPECT_TRUE(tx.send({UpdateMessage::DownloadProgress{5}}));
  {
    zorvel::UpdateReceiver moved = std::move(channel.rx);
    EXPECT_FALSE(channel.rx.try_recv()) << "a moved-from receiver holds nothing";
    EXPECT_TRUE(tx.send({UpdateMessage::DownloadProgress{60}})) << "moving keeps the channel open";
    // The message with 5 was queued before the move and the one with 60 after it, and the new
    // owner gets both.
    EXPECT_EQ(moved.drain().size(), 2u);
  }
  // The receiver was destroyed at the end of the block, so the send reports false and the message
  // is dropped.
  EXPECT_FALSE(tx.send({UpdateMessage::DownloadProgress{75}}));
  // A sender made without a channel behaves like one whose receiver is gone.
  EXPECT_FALSE(zorvel::UpdateSender{}.send({UpdateMessage::DownloadProgress{1}}));

  // A worker whose receiver is gone finishes quietly.
  auto closed = zorvel::UpdateChannel::open();
  // Assigning an empty receiver destroys the hold on the original one, which closes the channel
  // while its sender lives on.
  closed.rx = zorvel::UpdateReceiver{};
  int repaints = 0;
  // The download is bound to fail without leaving this machine: the address is the loopback one,
  // and no folder can be made below /dev/null, which is not a folder. The failure message then has
  // nobody to go to, and the call must still return.
  zorvel::run_download(closed.tx, [&] { ++repaints; }, manifest("1", "http://127.0.0.1:1/a.zip"),
                       fs::path("/dev/null/zorvel/update/1.0.0"), {});
  // The repaint is requested even though the message could not be delivered. How many requests
  // there are is left open.
  EXPECT_GE(repaints, 1);
}

}  // namespace
