// The update flows end to end against a small HTTP server on 127.0.0.1 run by the
// test itself: checks, downloads, digests, unpacking and time-outs.

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "update/update.hpp"
#include "update/update_controller.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvel::ManualCheckResult;
using zorvel::UpdateCheckState;
using zorvel::UpdateManifest;
using zorvel::UpdateMessage;
using zorvel::UpdateVersion;
using zorvel_test::read_text;
using zorvel_test::TempDir;
using zorvel_test::write_file;

// Requests go straight to 127.0.0.1 even where a proxy is configured.
const bool NO_PROXY = [] { return ::setenv("no_proxy", "127.0.0.1", 1) == 0; }();

// Short enough to keep the stall cases quick, long enough for a loaded machine.
// They serve plain HTTP on this machine: not HTTPS.
const zorvel::UpdateNetworkLimits TEST_LIMITS{2000ms, 1024, 1s, false};

// ---- a tiny HTTP/1.1 server ----

struct Route {
  // A handler copies the whole Route before answering. The tests fill it by position, so the order
  // of these fields matters to them.
  int status = 200;
  std::string body;
  std::string location;                // for redirects
  bool send_length = true;             // false: the body ends when the connection closes
  int chunks = 1;                      // the body is sent in this many pieces...
  std::chrono::milliseconds pause{0};  // ...with this pause between them
  bool stall = false;                  // send the headers and a few bytes, then nothing
};

// One thread accepts connections and starts a handler thread for each. A handler answers a single
// request and closes, so every request arrives on a connection of its own and a stalled one does
// not hold up the rest. The routes and the recorded requests are shared between the test and the
// handlers under mutex_.
class LocalHttpServer {
 public:
  // The socket is bound and listening before the constructor returns, so url() is usable at once
  // and early connections wait in the backlog. If that fails, the test is marked as failed and no
  // accepting thread is started.
  LocalHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers in several tests or test processes do
    // not collide. The port it chose is read back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the port is known. The members declared after acceptor_ exist by then
    // too, since a constructor's body runs after all members are initialised.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters: raise the flag, end the accepting thread so that no handler can be added,
  // join the handlers, and only then close the socket that thread was polling.
  ~LocalHttpServer() {
    stop_ = true;
    // Not joinable when the constructor gave up before starting the thread.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out under the lock but joined after it is released. A handler may
      // still need mutex_ to record its request, so joining while holding it could deadlock.
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
    ::close(listener_);
  }

  // `path` must begin with a slash, as it is put directly after the port.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // May be called while the server runs, and replaces an earlier route for the same path. A
  // handler works on its own copy, so an answer already under way keeps the old route.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }

  // The raw header block of every request for `path`, in arrival order.
  std::vector<std::string> requests(const std::string& path) {
    // The list is returned by value, so later requests do not change what the caller holds. A path
    // nobody asked for gives an empty list.
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

 private:
  void accept_loop() {
    // The wait below lasts at most 20 ms, so a raised stop_ is noticed soon. A blocking accept
    // could keep the destructor's join waiting for a connection that never comes.
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Zero is a time-out and a negative value an error such as an interrupted call; both go
      // round again and look at stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      // The handler owns the client socket and closes it after serve(), whichever way serve()
      // returns. Finished threads stay in the list until the destructor joins them.
      handlers_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  // Sleeps up to `duration`, waking early when the server stops or the peer hangs up.
  bool wait(int client, std::chrono::milliseconds duration) {
    // The result is true only if the full time passed with the server still running and no hang-up
    // seen. A duration of zero skips the loop and reports just whether the server is still
    // running.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      // POLLRDHUP reports a peer that closed its side even if nothing is read from the socket.
      // Each poll is limited to 10 ms so that stop_ is seen too.
      pollfd p{client, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
    return !stop_;
  }

  // send() may take only part of the data, so the rest is offered again until nothing is left.
  // False means the client has gone or the send failed, and the caller gives up on the answer.
  static bool send_all(int client, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error result. Without it SIGPIPE
      // would end the whole test program as soon as a client cut off a download.
      const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request up to the blank line after its headers, records it, looks up the route and
  // sends the answer that route describes. Nothing after the headers is interpreted.
  void serve(int client) {
    std::string request;
    char buffer[4096];
    // The terminator may be split between two reads, so the whole text gathered so far is searched
    // each time. The size limit ends the loop for a client that never sends a blank line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 20) < 0) return;
      // After a time-out revents is zero, so the loop goes round and checks stop_ again.
      if (!(p.revents & POLLIN)) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      // The client closed before its headers were complete, so nothing is recorded for it.
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // In "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from
    // position 4.
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    Route r;
    bool found = false;
    {
      // Recording comes before any byte of the answer is sent, so a test that has its answer also
      // finds the request in requests(). Copying the route here lets the slow sending below run
      // without the lock.
      std::lock_guard lock(mutex_);
      // Requests for paths without a route are recorded too. The line breaks between headers are
      // kept, which lets a test search for a break followed by a header name.
      requests_[path].push_back(request.substr(0, request.find("\r\n\r\n")));
      if (const auto it = routes_.find(path); it != routes_.end()) {
        r = it->second;
        found = true;
      }
    }
    if (!found) r = Route{404, "not found"};

    // "Connection: close" tells the client that the end of the connection ends the body, which is
    // how an answer without a length is delimited.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    // A stalled answer declares its full length whatever send_length says. The client then knows
    // that bytes are outstanding and has to wait, instead of taking the short body as complete.
    if (r.send_length || r.stall) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(client, head)) return;
    if (r.stall) {
      send_all(client, r.body.substr(0, 16));
      // Twice as long as the 15 seconds the tests allow, so a client that relies on the server to
      // end a stall fails its test. The wait ends early when the client hangs up.
      wait(client, 30s);
      return;
    }
    // Rounded up so that no more than `chunks` pieces result: 10 bytes in 4 chunks give pieces of
    // 3, 3, 3 and 1. `chunks` must be at least 1, and the lower limit of 1 keeps the loop's step
    // from being zero.
    const std::size_t piece = std::max<std::size_t>(1, (r.body.size() + r.chunks - 1) / r.chunks);
    for (std::size_t at = 0; at < r.body.size(); at += piece) {
      // The pause falls between pieces, not before the first. A client that hangs up during it,
      // for example because its limit was reached, ends the answer.
      if (at > 0 && !wait(client, r.pause)) return;
      if (!send_all(client, std::string_view(r.body).substr(at, piece))) return;
    }
    ::shutdown(client, SHUT_WR);
    wait(client, 2s);  // until the client has read everything and closed
  }

  int listener_ = -1;
  // Written before the accepting thread starts and only read afterwards, so it needs no lock.
  int port_ = 0;
  // Atomic because the destructor sets it while the accepting thread and the handlers poll it
  // without the lock.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards handlers_, routes_ and requests_. It is not held during network calls, so one slow
  // client cannot block the others.
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::vector<std::string>> requests_;
};

// ---- zip archives made here ----

struct ZipEntry {
  std::string name;
  // Folder entries are named with a trailing slash in these tests, and only File entries have data
  // written after their header.
  enum Kind { File, Folder, Symlink } kind = File;
  std::string content;  // file content or link target
  int mode = 0644;
  // Zip writers make nothing else, but an archive can claim anything: a file type written
  // over a file's (the upper half of the external attributes in the central directory) and
  // an unpacked size written over the real one.
  std::uint32_t claimed_type = 0;
  // Zero leaves the real value in place, here and for claimed_type, so a claim of zero cannot be
  // made.
  std::uint32_t claimed_size = 0;
};

// Reads `size` bytes, at most 4, with the least significant first: the bytes 34 12 (hex) give
// 0x1234. The cast to an unsigned byte keeps values from 0x80 up from being sign-extended over the
// bits already read. The caller keeps the range inside the string.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Overwrites four bytes in place, least significant first, so the string keeps its length and
// every offset in the archive stays valid.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Writes the entries' claims into the archive. The central directory's records are in entry order.
void write_claims(std::string& zip, const std::vector<ZipEntry>& entries) {
  // The end record sits at the tail of the archive, so the search runs backwards and is not misled
  // by the same four bytes occurring in file data.
  const std::size_t end_record = zip.rfind("PK\x05\x06");
  // The ASSERT macros return from the function they stand in and need it to return void. A failure
  // therefore ends only this step; make_zip() still returns the archive, with the test marked as
  // failed.
  ASSERT_NE(end_record, std::string::npos);
  // The end record holds the offset of the first central directory record in its 4 bytes at 16.
  std::size_t record = le(zip, end_record + 16, 4);
  for (const auto& e : entries) {
    // Checks that the walk still stands on a record before anything is overwritten. A wrong step
    // length or a missing record would show here.
    ASSERT_EQ(zip.compare(record, 4, "PK\x01\x02"), 0) << e.name;
    // The upper 16 bits hold the Unix file type and permissions. AE_IFCHR is 0x2000 and mode 0666
    // is 0x1B6, so the field becomes 0x21B60000.
    if (e.claimed_type != 0) put_le32(zip, record + 38, (e.claimed_type | static_cast<std::uint32_t>(e.mode)) << 16);
    if (e.claimed_size != 0) {
      // The unpacked size is at 24 in the central record and at 22 in the entry's own header,
      // whose offset the record keeps at 42. Both are changed so that a reader meets the same
      // claim whichever it uses.
      put_le32(zip, record + 24, e.claimed_size);
      put_le32(zip, le(zip, record + 42, 4) + 22, e.claimed_size);  // and in the entry's own header
    }
    // A record is 46 fixed bytes followed by the name, the extra field and the comment, whose
    // lengths are the two-byte values at 28, 30 and 32.
    record += 46 + le(zip, record + 28, 2) + le(zip, record + 30, 2) + le(zip, record + 32, 2);
  }
}

// Builds the archive in memory: libarchive hands each finished block to the callback, which
// appends it to `zip`. The claims are patched in afterwards, since libarchive itself would write
// only the true values.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string zip;
  // Declared after `zip`, so it is destroyed first and the string its callback writes to is still
  // alive.
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(out.get());
  archive_write_open(
      out.get(), &zip, nullptr,
      [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        // Returning the full size tells libarchive that the whole block was taken; a smaller count
        // would make it offer the rest again.
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    // A fixed time keeps the archive's bytes independent of when the test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case ZipEntry::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ZipEntry::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
    }
    // Only ARCHIVE_OK passes, so an entry that libarchive accepts with a warning is reported by
    // name too.
    EXPECT_EQ(archive_write_header(out.get(), entry.get()), ARCHIVE_OK) << e.name;
    if (e.kind == ZipEntry::File && !e.content.empty()) {
      archive_write_data(out.get(), e.content.data(), e.content.size());
    }
  }
  // Closing writes the central directory and the end record. write_claims() looks for both, so it
  // has to come after.
  archive_write_close(out.get());
  write_claims(zip, entries);
  return zip;
}

// Bytes that do not compress, so the archive stays as large as asked.
std::string noise(std::size_t size) {
  // The fixed seed makes every run, and every call with the same size, return the same bytes, so a
  // failure can be repeated.
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The smallest layout these tests treat as a bundle, plus an icon folder and a relative link that
// must survive unpacking. A larger `program_size` makes the archive larger by about as much, which
// the progress test needs.
std::vector<ZipEntry> bundle_entries(std::size_t program_size = 1000) {
  return {
      {"zorvel/", ZipEntry::Folder, "", 0755},
      {"zorvel/zorvel-bundle", ZipEntry::File, "version=0.2.0\n"},
      {"zorvel/zorvel", ZipEntry::File, noise(program_size), 0755},
      {"zorvel/icons/", ZipEntry::Folder, "", 0755},
      {"zorvel/icons/zorvel.png", ZipEntry::File, "png"},
      {"zorvel/icon.png", ZipEntry::Symlink, "icons/zorvel.png"},
  };
}

// Goes through a temporary file because the hashing function takes a path. The folder is removed
// when the function returns.
std::string sha256_of(const std::string& bytes) {
  TempDir dir;
  write_file(dir.path() / "f", bytes);
  return *zorvel::compute_file_sha256(dir.path() / "f");
}

// `version` must be one that UpdateVersion::parse accepts, as the result is dereferenced directly.
UpdateManifest manifest_for(std::string url, std::string sha256, const char* version = "0.2.0") {
  return UpdateManifest{std::move(url), std::move(sha256), std::nullopt, *UpdateVersion::parse(version)};
}

// No staged update here may ask about unsaved work: none can be installed.
bool never_asked() {
  ADD_FAILURE() << "asked about unsaved work";
  return false;
}

// Takes what the controller's worker sends, as the frames would, until the worker ends;
// the states shown on the way, each once.
std::vector<UpdateCheckState> run_to_end(zorvel::UpdateController& updates, std::chrono::seconds limit = 30s) {
  // The drain runs inside the loop, so the state set by the last message is recorded before
  // worker_running() ends it. A state replaced by another within the same drain is not seen, so
  // tests must not expect every progress step in the list.
  std::vector<UpdateCheckState> shown;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (updates.worker_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(updates.drain(never_asked));
    if (shown.empty() || shown.back() != updates.state()) shown.push_back(updates.state());
  }
  // Reached after `limit` at the latest, so a stuck worker gives a failed test and not a hanging
  // one.
  EXPECT_FALSE(updates.worker_running()) << "the worker did not end";
  return shown;
}

// Counts repaint requests; shared so a worker may outlive the test body safely.
struct RepaintCounter {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::function<void()> fn() const {
    // The lambda holds its own share of the counter, which is atomic because the worker calls it
    // from another thread.
    return [count = count] { ++*count; };
  }
  // Waits for the worker's last repaint, which follows its last message.
  int settle(int at_least) const {
    // Gives up after 500 rounds of 5 ms, 2.5 seconds, and returns whatever was counted. A caller
    // comparing for equality therefore sees a missing repaint as a number that is too low.
    for (int i = 0; i < 500 && *count < at_least; ++i) std::this_thread::sleep_for(5ms);
    return *count;
  }
};

std::vector<int> progress_of(const std::vector<UpdateMessage>& messages) {
  std::vector<int> values;
  for (const auto& m : messages) {
    if (const auto* p = std::get_if<UpdateMessage::DownloadProgress>(&m.value)) values.push_back(p->percent);
  }
  return values;
}

// ---- checks ----

TEST(UpdateCheckFlow, ReportsNewerEqualOlderAndBrokenManifests) {
  LocalHttpServer server;
  // The upper-case digest is deliberate: the expected result below holds it as "ab12", so reading
  // a manifest has to bring it to lower case.
  const auto newer = R"({"version": "0.1.2", "url": "app.zip", "sha256": "AB12", "notes": ""})";
  server.route("/downloads/latest.json", Route{200, newer});
  server.route("/equal/latest.json", Route{200, R"({"version": "0.1.1", "url": "a.zip", "sha256": "ab"})"});
  server.route("/rc/latest.json", Route{200, R"({"version": "0.1.1-rc1", "url": "a.zip", "sha256": "ab"})"});
  server.route("/older/latest.json", Route{200, R"({"version": "0.0.9", "url": "a.zip", "sha256": "ab"})"});
  // The high version would be an update, so only the missing digest can make this check fail.
  server.route("/nosha/latest.json", Route{200, R"({"version": "9.0.0", "url": "a.zip"})"});
  // The body is a good manifest, so the failure must come from the status alone.
  server.route("/error/latest.json", Route{500, newer});
  server.route("/moved/latest.json", Route{302, "", server.url("/downloads/latest.json")});
  // Declares 4096 bytes but sends 16 and then goes quiet, so the client's own time limit has to
  // end the check.
  server.route("/stall/latest.json", Route{200, std::string(4096, ' '), "", true, 1, 0ms, true});

  const auto current = zorvel::current_version();
  const auto offered = [&](const char* url) {
    return ManualCheckResult{
        ManualCheckResult::Available{UpdateManifest{server.url(url), "ab12", std::nullopt, {0, 1, 2}}}};
  };
  struct Check {
    const char* path;
    ManualCheckResult result;
  };
  const Check checks[] = {
      {"/downloads/latest.json", offered("/downloads/app.zip")},
      // The relative "url" resolves against the address asked for, not the one
      // redirected to.
      {"/moved/latest.json", offered("/moved/app.zip")},
      {"/equal/latest.json", {ManualCheckResult::UpToDate{}}},
      {"/rc/latest.json", {ManualCheckResult::UpToDate{}}},
      {"/older/latest.json", {ManualCheckResult::UpToDate{}}},
      {"/nosha/latest.json", {ManualCheckResult::Failed{}}},
      {"/error/latest.json", {ManualCheckResult::Failed{}}},
      {"/missing/latest.json", {ManualCheckResult::Failed{}}},
      {"/stall/latest.json", {ManualCheckResult::Failed{}}},
  };
  // Every address is checked both ways. The manual check tells an up-to-date answer from a
  // failure, while the automatic one gives a value only when an update is available.
  for (const auto& c : checks) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = zorvel::manual_check_for_update(current, server.url(c.path), TEST_LIMITS);
    EXPECT_EQ(result, c.result) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.path << " must not hang";

    const auto automatic = zorvel::check_for_update(current, server.url(c.path), TEST_LIMITS);
    EXPECT_EQ(automatic.has_value(), c.result.is<ManualCheckResult::Available>()) << c.path;
  }
  // A peer that refuses the connection fails the check at once.
  EXPECT_TRUE(zorvel::manual_check_for_update(current, "http://127.0.0.1:1/latest.json", TEST_LIMITS)
                  .is<ManualCheckResult::Failed>());

  // The redirected checks end at this path as well, so the header must be present both on direct
  // requests and on those that follow a redirect.
  const auto headers = server.requests("/downloads/latest.json");
  ASSERT_FALSE(headers.empty());
  for (const auto& h : headers) {
    EXPECT_NE(h.find("\r\nCache-Control: no-cache"), std::string::npos) << h;
  }
}

TEST(UpdateCheckFlow, AManifestBodyPastItsBoundIsNoManifest) {
  LocalHttpServer server;
  const std::string manifest = R"({"version": "0.1.2", "url": "app.zip", "sha256": "ab"})";
  const std::size_t bound = TEST_LIMITS.max_manifest_bytes;
  struct Case {
    // White space is valid before a JSON value, so it changes the body's size and nothing else.
    // With the bound at 1024 and a manifest of 54 bytes, 970 spaces are accepted and 971 are not.
    std::size_t padding;  // white space before the manifest
    bool send_length;
    bool taken;
  };
  const Case cases[] = {
      {bound - manifest.size(), true, true},
      {bound - manifest.size(), false, true},
      {bound - manifest.size() + 1, true, false},
      {bound - manifest.size() + 1, false, false},
      // A server streaming far more than any manifest is cut off, not read to its end.
      {std::size_t{64} << 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.padding) + (c.send_length ? " with a length" : " without a length"));
    // The same path gets a new route in each round. Without a length the client cannot know the
    // size in advance and has to count what arrives.
    server.route("/latest.json", Route{200, std::string(c.padding, ' ') + manifest, "", c.send_length, 16});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(zorvel::fetch_manifest(server.url("/latest.json"), TEST_LIMITS).has_value(), c.taken);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

TEST(UpdateTransport, OnlyHttpsUnlessToldOtherwise) {
  LocalHttpServer server;
  server.route("/latest.json", Route{200, R"({"version": "0.1.2", "url": "app.zip", "sha256": "ab"})"});
  server.route("/app.zip", Route{200, "zip"});
  zorvel::UpdateNetworkLimits https_only = TEST_LIMITS;
  https_only.https_only = true;
  EXPECT_FALSE(zorvel::fetch_manifest(server.url("/latest.json"), https_only));
  TempDir root;
  // The empty braces pass no progress callback, which download_and_stage() has to accept.
  EXPECT_EQ(zorvel::download_and_stage(manifest_for(server.url("/app.zip"), sha256_of("zip")), root.path() / "work", {},
                                       https_only),
            std::unexpected(std::string("download failed")));
  // The server's own record shows that the refusal comes before a request goes out, not after an
  // answer was received and thrown away.
  EXPECT_TRUE(server.requests("/latest.json").empty()) << "nothing is sent over plain HTTP";
  EXPECT_TRUE(server.requests("/app.zip").empty());
  EXPECT_TRUE(zorvel::fetch_manifest(server.url("/latest.json"), TEST_LIMITS)) << "the same over HTTP when allowed";
  EXPECT_TRUE(zorvel::UpdateNetworkLimits{}.https_only) << "the program's own limits";
}

TEST(UpdateCheckFlow, WorkersReportOverTheChannelAndAskForRepaints) {
  LocalHttpServer server;
  server.route("/new/latest.json", Route{200, R"({"version": "0.1.2", "url": "a.zip", "sha256": "ab"})"});
  server.route("/same/latest.json", Route{200, R"({"version": "0.1.1", "url": "a.zip", "sha256": "ab"})"});
  const zorvel::UpdateSettings newer{server.url("/new/latest.json"), TEST_LIMITS};
  const zorvel::UpdateSettings same{server.url("/same/latest.json"), TEST_LIMITS};
  const zorvel::UpdateSettings broken{server.url("/none/latest.json"), TEST_LIMITS};
  RepaintCounter repaints;
  zorvel::UpdateController updates(repaints.fn(), same);

  // Automatic: starts when due, leaves the state alone, and an up-to-date answer
  // changes nothing.
  const auto now = std::chrono::steady_clock::now();
  // The time is passed in, so hours can go by in this test without waiting.
  ASSERT_TRUE(updates.maybe_start_auto_check(now));
  EXPECT_TRUE(updates.worker_running());
  EXPECT_EQ(updates.last_auto_check(), now);
  EXPECT_EQ(updates.state(), UpdateCheckState{});
  // The interval has passed by this time, so the refusal can only come from the first worker.
  // Nothing has been drained yet, so it still counts as running.
  EXPECT_FALSE(updates.maybe_start_auto_check(now + zorvel::AUTO_UPDATE_CHECK_INTERVAL + 1h)) << "one worker at a time";
  run_to_end(updates);
  EXPECT_FALSE(updates.worker_running());
  EXPECT_EQ(updates.state(), UpdateCheckState{});
  // A running total over the whole test: 2 after the first automatic check, 4 after the second,
  // then 3 more for each manual check, ending at 13.
  int expected = 2;
  EXPECT_EQ(repaints.settle(expected), expected) << "the worker's with its result, one as the result is taken";

  // Six hours later a newer version is found.
  updates.settings() = newer;
  // Exactly one interval after the first check, so the limit itself already counts as due.
  ASSERT_TRUE(updates.maybe_start_auto_check(now + zorvel::AUTO_UPDATE_CHECK_INTERVAL));
  run_to_end(updates);
  ASSERT_TRUE(updates.state().is<UpdateCheckState::Available>());
  EXPECT_EQ(updates.state().downloadable_manifest()->version, (UpdateVersion{0, 1, 2}));
  EXPECT_EQ(updates.state().downloadable_manifest()->download_url, server.url("/new/a.zip"));
  expected += 2;
  EXPECT_EQ(repaints.settle(expected), expected);

  // Manual: Checking, then the outcome.
  const std::pair<const zorvel::UpdateSettings*, UpdateCheckState> manual[] = {
      {&same, {UpdateCheckState::UpToDate{}}},
      {&broken, {UpdateCheckState::CheckFailed{}}},
      {&newer, updates.state()},
  };
  // The array copied its expected states before this loop began. For the newer settings that is
  // the Available state left by the automatic check, so both kinds of check must end in the same
  // state.
  for (const auto& [settings, outcome] : manual) {
    updates.settings() = *settings;
    ASSERT_TRUE(updates.start_check());
    // Nothing has been drained yet, so start_check() itself must set this state.
    EXPECT_TRUE(updates.state().is<UpdateCheckState::Checking>());
    EXPECT_FALSE(updates.start_check());
    run_to_end(updates);
    EXPECT_EQ(updates.state(), outcome) << settings->manifest_url;
    EXPECT_FALSE(updates.worker_running());
    expected += 3;
    EXPECT_EQ(repaints.settle(expected), expected) << "one when starting, one with the result, one as it is taken";
  }
}

// ---- downloads ----

TEST(DownloadFlow, StagesAVerifiedBundleButCannotInstallOutsideABundle) {
  LocalHttpServer server;
  // Large and incompressible, so that each of the 8 pieces is about 50 kB. With 7 pauses of 30 ms
  // the transfer takes at least 210 ms, long enough for progress to be seen.
  const std::string zip = make_zip(bundle_entries(400000));
  // Sent in pieces with a known length, so progress follows the bytes.
  server.route("/downloads/Zorvel-0.2.0.zip", Route{200, zip, "", true, 8, 30ms});
  TempDir cache;
  const auto offered = manifest_for(server.url("/downloads/Zorvel-0.2.0.zip"), sha256_of(zip));
  // The controller is given only the cache folder; the rest of this path, with the version as its
  // last part, is what it has to build itself.
  const auto work_dir = cache.path() / "zorvel/update/0.2.0";

  // The controller downloads into the user's caches and shows the download on the badge;
  // the hand-over then fails because this test does not run from a bundle.
  RepaintCounter repaints;
  // No check is made here, so the manifest address is never used.
  zorvel::UpdateController updates(repaints.fn(), {"unused", TEST_LIMITS});
  updates.set_state_for_test({UpdateCheckState::Available{offered}});
  ASSERT_TRUE(updates.start_download(cache.path()));
  EXPECT_TRUE(updates.worker_running());
  EXPECT_EQ(updates.state(), (UpdateCheckState{UpdateCheckState::Downloading{offered, 0}}));
  EXPECT_FALSE(updates.start_download(cache.path()));
  const auto shown = run_to_end(updates);
  ASSERT_FALSE(shown.empty());
  // Every state before the last must be a Downloading one. The percentages are not compared,
  // because which of them a drain happens to catch depends on timing.
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    EXPECT_TRUE(shown[i].is<UpdateCheckState::Downloading>()) << "state " << shown[i].value.index();
  }
  EXPECT_EQ(shown.back(), (UpdateCheckState{UpdateCheckState::DownloadFailed{offered}}));
  EXPECT_EQ(read_text(work_dir / "download.zip"), zip);
  const auto staged = work_dir / "extracted" / "zorvel";
  const auto program = staged / "zorvel";
  EXPECT_EQ(read_text(program).size(), 400000u);
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none)
      << "the program stays executable";
  // The link's own text is compared, so it must be unpacked as the same relative link and not as a
  // copy or a resolved path.
  EXPECT_EQ(fs::read_symlink(staged / "icon.png"), "icons/zorvel.png");
  EXPECT_TRUE(fs::exists(work_dir / "extracted")) << "the work folder stays";
  // Only a lower limit, since the number of progress messages varies with how the bytes arrive.
  EXPECT_GE(repaints.settle(2), 2);

  // What the worker sends, message by message: progress that follows the bytes, then the
  // staged bundle, each followed by a repaint request.
  auto channel = zorvel::UpdateChannel::open();
  RepaintCounter worker_repaints;
  // Called directly on this thread, so all messages are in the channel when it returns. It uses
  // the folder the controller has just filled, which must not hinder a second download.
  zorvel::run_download(channel.tx, worker_repaints.fn(), offered, work_dir, TEST_LIMITS);
  const auto messages = channel.rx.drain();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(*worker_repaints.count, static_cast<int>(messages.size()));
  const auto progress = progress_of(messages);
  // The five fixed steps 5, 60, 75, 90 and 100, and at least one value in between. This also makes
  // it valid to take the last four below.
  ASSERT_GE(progress.size(), 6u);
  EXPECT_EQ(progress.front(), 5);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) &&
              std::adjacent_find(progress.begin(), progress.end()) == progress.end())
      << "progress only rises";
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](int p) { return p > 5 && p < 60; }))
      << "progress follows the bytes received";
  const std::vector<int> tail(progress.end() - 4, progress.end());
  EXPECT_EQ(tail, (std::vector<int>{60, 75, 90, 100}));
  const auto* ready = std::get_if<UpdateMessage::ReadyToInstall>(&messages.back().value);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->staged_app, staged);
  EXPECT_EQ(ready->work_dir, work_dir);
  EXPECT_EQ(ready->manifest, offered);

  // The main thread's side: each progress message moves the badge.
  zorvel::UpdateController badge(nullptr);
  // The second argument makes the controller count a worker as running although none was started,
  // so the messages can be fed in by hand, one at a time.
  badge.set_state_for_test({UpdateCheckState::Downloading{offered, 0}}, true);
  for (const auto& m : messages) {
    ASSERT_TRUE(badge.worker_sender().send(m));
    EXPECT_FALSE(badge.drain(never_asked));
    if (const auto* p = std::get_if<UpdateMessage::DownloadProgress>(&m.value)) {
      EXPECT_EQ(badge.state(), (UpdateCheckState{UpdateCheckState::Downloading{offered, p->percent}}));
      EXPECT_TRUE(badge.worker_running());
    }
  }
  // The final message ends the worker's turn, and the hand-over fails for the same reason as in
  // the controller's run above.
  EXPECT_EQ(badge.state(), (UpdateCheckState{UpdateCheckState::DownloadFailed{offered}}));
  EXPECT_FALSE(badge.worker_running());
}

TEST(DownloadFlow, EveryFailingStepEndsTheDownloadWithItsReason) {
  LocalHttpServer server;
  const std::string good = make_zip(bundle_entries());
  // The bundle lies one folder too deep, so unpacking succeeds and only the search for the bundle
  // fails.
  const std::string nested = make_zip({{"dist/", ZipEntry::Folder, "", 0755},
                                       {"dist/zorvel/", ZipEntry::Folder, "", 0755},
                                       {"dist/zorvel/zorvel-bundle", ZipEntry::File, "version=0.2.0\n"},
                                       {"dist/zorvel/zorvel", ZipEntry::File, "x", 0755}});
  const std::string evil = make_zip({{"zorvel/", ZipEntry::Folder, "", 0755}, {"../evil", ZipEntry::File, "gotcha"}});
  server.route("/good.zip", Route{200, good});
  server.route("/unsized.zip", Route{200, good, "", false, 4, 10ms});
  server.route("/nested.zip", Route{200, nested});
  server.route("/evil.zip", Route{200, evil});
  server.route("/notzip.zip", Route{200, "this is not an archive"});
  server.route("/stall.zip", Route{200, good, "", true, 1, 0ms, true});

  struct Case {
    const char* path;
    std::string sha256;
    std::expected<std::string, std::string> outcome;  // staged bundle name or error
    // The last value tells which step failed. A wrong digest ends after 60, a failed unpacking
    // after 75 and a missing bundle after 90; 100 is reported only on success.
    std::vector<int> progress;
  };
  const Case cases[] = {
      {"/good.zip", sha256_of(good), "zorvel", {5, 60, 75, 90, 100}},
      {"/good.zip",
       "  " +
           [&] {
             // The digest is given in upper case with white space around it, so the comparison
             // must trim it and ignore case.
             auto upper = sha256_of(good);
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return upper;
           }() +
           "\n",
       "zorvel",
       {5, 60, 75, 90, 100}},
      // Without a length only the fixed steps are reported.
      {"/unsized.zip", sha256_of(good), "zorvel", {5, 60, 75, 90, 100}},
      {"/good.zip", sha256_of("something else"), std::unexpected("sha256 mismatch"), {5, 60}},
      {"/missing.zip", sha256_of(good), std::unexpected("download failed"), {5}},
      {"/stall.zip", sha256_of(good), std::unexpected("download failed"), {5}},
      {"/nested.zip", sha256_of(nested), std::unexpected("no zorvel bundle in archive"), {5, 60, 75, 90}},
      {"/evil.zip", sha256_of(evil), std::unexpected("extract failed"), {5, 60, 75}},
      {"/notzip.zip", sha256_of("this is not an archive"), std::unexpected("extract failed"), {5, 60, 75}},
  };
  for (const auto& c : cases) {
    TempDir root;
    const auto work_dir = root.path() / "cache" / "0.2.0";
    // Leftovers are planted both beside and inside the unpacking folder. An old bundle that
    // survived could otherwise be mistaken for the new one.
    fs::create_directories(work_dir / "extracted" / "Old.app");
    write_file(work_dir / "leftover", "from an earlier attempt");
    std::vector<int> progress;
    const auto started = std::chrono::steady_clock::now();
    const auto result = zorvel::download_and_stage(
        manifest_for(server.url(c.path), c.sha256), work_dir, [&](std::uint8_t p) { progress.push_back(p); },
        TEST_LIMITS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.path << " must not hang";
    if (c.outcome) {
      EXPECT_EQ(result, work_dir / "extracted" / *c.outcome) << c.path;
    } else {
      EXPECT_EQ(result, std::unexpected(c.outcome.error())) << c.path;
    }
    EXPECT_EQ(progress, c.progress) << c.path;
    EXPECT_FALSE(fs::exists(work_dir / "leftover")) << "the work folder is cleared first";
    EXPECT_FALSE(fs::exists(work_dir / "extracted" / "Old.app"));
    // Seen from "extracted", the entry "../evil" leads here. The next check covers the case of the
    // archive being unpacked one level higher.
    EXPECT_FALSE(fs::exists(work_dir / "evil")) << c.path;
    EXPECT_FALSE(fs::exists(root.path() / "cache" / "evil")) << c.path;
  }
}

TEST(DownloadFlow, ADownloadPastItsBoundIsStopped) {
  LocalHttpServer server;
  const std::string zip = make_zip(bundle_entries());
  server.route("/sized.zip", Route{200, zip});
  server.route("/unsized.zip", Route{200, zip, "", false, 8});
  zorvel::UpdateNetworkLimits limits = TEST_LIMITS;
  // The bound is inclusive: an archive of exactly that many bytes is staged, and one byte less of
  // allowance stops it. The route without a length can be stopped only by counting bytes as they
  // come.
  for (const auto& [most, outcome] : {std::pair{zip.size(), true}, std::pair{zip.size() - 1, false}}) {
    limits.max_download_bytes = most;
    for (const char* path : {"/sized.zip", "/unsized.zip"}) {
      SCOPED_TRACE(std::string(path) + " at most " + std::to_string(most));
      TempDir root;
      const auto result =
          zorvel::download_and_stage(manifest_for(server.url(path), sha256_of(zip)), root.path() / "work", {}, limits);
      if (outcome) {
        // The message is evaluated only when the expectation fails, which is exactly when error()
        // may be called.
        EXPECT_TRUE(result) << result.error();
      } else {
        EXPECT_EQ(result, std::unexpected(std::string("download failed")));
      }
    }
  }
}

// The program runs its transfers in processes of its own: what comes back is the same, with
// every bound and the download's progress.
TEST(UpdateTransport, TransfersInTheProgramsOwnProcessesKeepEveryBoundAndTheProgress) {
  LocalHttpServer server;
  const std::string manifest = R"({"version": "0.1.2", "url": "app.zip", "sha256": "ab"})";
  const std::string zip = make_zip(bundle_entries());
  server.route("/latest.json", Route{200, manifest});
  server.route("/long.json", Route{200, std::string(TEST_LIMITS.max_manifest_bytes, ' ') + manifest});
  server.route("/good.zip", Route{200, zip});
  server.route("/slow.zip", Route{200, zip, "", true, 8, 20ms});
  // This setting holds for the whole test process, so it is cleared at the end; later tests would
  // otherwise run their transfers through the program too.
  zorvel::set_update_transfer_program(ZORVEL_BINARY);

  const auto fetched = zorvel::fetch_manifest(server.url("/latest.json"), TEST_LIMITS);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->download_url, server.url("/app.zip"));
  EXPECT_FALSE(zorvel::fetch_manifest(server.url("/long.json"), TEST_LIMITS)) << "past its bound";
  EXPECT_FALSE(zorvel::fetch_manifest(server.url("/missing.json"), TEST_LIMITS));
  zorvel::UpdateNetworkLimits https_only = TEST_LIMITS;
  https_only.https_only = true;
  EXPECT_FALSE(zorvel::fetch_manifest(server.url("/latest.json"), https_only));
  // The one request is from the first fetch above. The HTTPS-only attempt at the same address
  // added none.
  EXPECT_EQ(server.requests("/latest.json").size(), 1u) << "nothing is sent over plain HTTP";

  zorvel::UpdateNetworkLimits short_downloads = TEST_LIMITS;
  short_downloads.max_download_bytes = zip.size() - 1;
  struct Case {
    const char* path;
    zorvel::UpdateNetworkLimits limits;
    bool staged;
    bool progress_between;  // a percentage between the fixed steps 5 and 60
  };
  const Case cases[] = {
      {"/good.zip", TEST_LIMITS, true, false},
      {"/slow.zip", TEST_LIMITS, true, true},
      {"/missing.zip", TEST_LIMITS, false, false},
      {"/good.zip", short_downloads, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at most " + std::to_string(c.limits.max_download_bytes));
    TempDir root;
    std::vector<int> progress;
    const auto result = zorvel::download_and_stage(
        manifest_for(server.url(c.path), sha256_of(zip)), root.path() / "work",
        [&](std::uint8_t p) { progress.push_back(p); }, c.limits);
    if (c.staged) {
      EXPECT_EQ(result, root.path() / "work" / "extracted" / "zorvel");
    } else {
      EXPECT_EQ(result, std::unexpected(std::string("download failed")));
    }
    // The comparisons are strict, so the fixed steps 5 and 60 do not count. Only percentages
    // passed back while the bytes arrive can satisfy this.
    EXPECT_EQ(std::ranges::any_of(progress, [](int p) { return p > 5 && p < 60; }), c.progress_between);
  }
  zorvel::set_update_transfer_program(std::nullopt);
}

// With a transfer program nothing is fetched here: what the program writes is the answer, its
// progress bytes are the download's progress, and its failure is the transfer's.
TEST(UpdateTransport, ATransferProgramAnswersForTheTransfer) {
  TempDir root;
  const auto program = root.path() / "transfer";
  const auto arguments = root.path() / "arguments";
  // The script saves its arguments, one on each line, and then acts on the third. For a manifest
  // it prints the JSON; for a download it prints two progress bytes and writes "zip" to the path
  // in its eleventh argument. Its exit status comes from TRANSFER_STATUS, or is 0 if that is not
  // set.
  write_file(program,
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.native() +
                 "'\n"
                 "[ \"$3\" = manifest ] && printf '{\"version\": \"0.3.0\", \"url\": \"x.zip\", \"sha256\": \"ab\"}'\n"
                 "[ \"$3\" = download ] && printf '\\007\\036' && printf zip > \"${11}\"\n"
                 "exit ${TRANSFER_STATUS:-0}\n");
  // A file without the execute permission could not be started as a program.
  fs::permissions(program, fs::perms::owner_all);
  zorvel::set_update_transfer_program(program);
  const auto fetched = zorvel::fetch_manifest("http://127.0.0.1:1/dl/latest.json", TEST_LIMITS);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->version, zorvel::UpdateVersion::parse("0.3.0"));
  EXPECT_EQ(fetched->download_url, "http://127.0.0.1:1/dl/x.zip");
  // Read before the download, which runs the script again and overwrites this file. The second
  // argument is the id of the calling process.
  const auto given = read_text(arguments);
  EXPECT_TRUE(given.starts_with(std::string(zorvel::UPDATE_TRANSFER_FLAG) + "\n" + std::to_string(getpid()) +
                                "\nmanifest\nhttp://127.0.0.1:1/dl/latest.json\n"))
      << given;

  std::vector<int> progress;
  const auto staged = zorvel::download_and_stage(
      manifest_for("http://127.0.0.1:1/dl/x.zip", sha256_of("zip")), root.path() / "work",
      [&](std::uint8_t p) { progress.push_back(p); }, TEST_LIMITS);
  // The digest of "zip" matches, so the step that fails is unpacking three bytes that are no
  // archive.
  EXPECT_EQ(staged, std::unexpected(std::string("extract failed"))) << "the bytes the program wrote were checked";
  // The octal escapes \007 and \036 in the script are the bytes 7 and 30. They appear between the
  // fixed steps 5 and 60, and 90 is missing because unpacking failed.
  EXPECT_EQ(progress, (std::vector<int>{5, 7, 30, 60, 75}));

  // The child inherits this variable. The script still prints a complete manifest, so the fetch
  // can fail only because of the exit status.
  setenv("TRANSFER_STATUS", "1", 1);
  EXPECT_FALSE(zorvel::fetch_manifest("http://127.0.0.1:1/dl/latest.json", TEST_LIMITS)) << "it failed";
  unsetenv("TRANSFER_STATUS");
  zorvel::set_update_transfer_program(std::nullopt);
}

TEST(DownloadFlow, AFailedDownloadIsReportedAndCanBeRetried) {
  LocalHttpServer server;
  const std::string zip = make_zip(bundle_entries());
  TempDir cache;
  // The path has no route yet, so the first attempt is answered with 404.
  const auto offered = manifest_for(server.url("/later.zip"), sha256_of(zip));
  const auto staged = cache.path() / "zorvel/update/0.2.0/extracted/zorvel";
  zorvel::UpdateController updates(nullptr, {"unused", TEST_LIMITS});
  updates.set_state_for_test({UpdateCheckState::Available{offered}});

  ASSERT_TRUE(updates.start_download(cache.path()));
  run_to_end(updates);
  EXPECT_EQ(updates.state(), (UpdateCheckState{UpdateCheckState::DownloadFailed{offered}}));
  EXPECT_FALSE(updates.worker_running());
  EXPECT_FALSE(fs::exists(staged));

  // Only the server changes; the second attempt starts from DownloadFailed with the same manifest.
  server.route("/later.zip", Route{200, zip});
  ASSERT_TRUE(updates.start_download(cache.path()));
  run_to_end(updates);
  // Both attempts end in the same state in this test, so the staged folder is what tells the
  // successful download from the failed one.
  EXPECT_TRUE(fs::exists(staged)) << "staged for installation";
  // Outside a bundle the staged version is offered again.
  EXPECT_EQ(updates.state(), (UpdateCheckState{UpdateCheckState::DownloadFailed{offered}}));
}

// ---- unpacking ----

TEST(ExtractArchive, NeverWritesOutsideTheDestination) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool refused = true;
  };
  TempDir outside;
  // An absolute path inside a temporary folder, so that an entry written there by mistake is found
  // by the test and removed with the folder.
  const std::string absolute = (outside.path() / "absolute-evil").native();
  const Case cases[] = {
      {"parent reference", {{"../evil", ZipEntry::File, "x"}}},
      {"inner parent reference", {{"Zorvel.app/../../evil", ZipEntry::File, "x"}}},
      {"absolute path", {{absolute, ZipEntry::File, "x"}}},
      {"write through a link",
       {{"Zorvel.app/", ZipEntry::Folder, "", 0755},
        {"Zorvel.app/out", ZipEntry::Symlink, outside.path().native()},
        {"Zorvel.app/out/evil", ZipEntry::File, "x"}}},
      {"write through a relative link", {{"up", ZipEntry::Symlink, ".."}, {"up/evil", ZipEntry::File, "x"}}},
      // A link leading out is refused before anything could be written over it.
      {"overwrite a link's target",
       {{"Zorvel.app/", ZipEntry::Folder, "", 0755},
        {"Zorvel.app/x", ZipEntry::Symlink, (outside.path() / "evil").native()},
        {"Zorvel.app/x", ZipEntry::File, "x"}}},
      // The destination itself: a file or link named "." would take the folder's place.
      {"a file replacing the destination", {{".", ZipEntry::File, "x"}}},
      {"a link replacing the destination", {{".", ZipEntry::Symlink, "Zorvel.app"}}},
      {"a folder entry for the destination", {{"./", ZipEntry::Folder, "", 0755}}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "extracted");
    write_file(dir.path() / "a.zip", make_zip(c.entries));
    EXPECT_NE(zorvel::extract_archive(dir.path() / "a.zip", dir.path() / "extracted").has_value(), c.refused) << c.what;
    // Here is where the parent references and the link named "up" lead from "extracted". The link
    // named "out" would lead to the outside folder, which the next check covers.
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(outside.path() / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(absolute)) << c.what;
    // symlink_status does not follow links, so a link put in the destination's place is noticed
    // even if it points to a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path() / "extracted"))) << c.what;
  }
}

// Everything under the folder: its kind, and the bytes its files hold in all.
struct Unpacked {
  bool only_files_folders_and_links = true;
  std::uintmax_t bytes = 0;
};

Unpacked unpacked_in(const fs::path& folder) {
  Unpacked result;
  // By default the iterator does not go into linked folders, so files reached through a link are
  // not counted twice and a link to a parent cannot make it loop.
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const auto type = item.symlink_status().type();
    if (type == fs::file_type::regular) {
      // The file's length, not the disk space it uses, so the hole in a sparse file counts in
      // full.
      result.bytes += item.file_size();
    } else if (type != fs::file_type::directory && type != fs::file_type::symlink) {
      result.only_files_folders_and_links = false;
    }
  }
  return result;
}

TEST(ExtractArchive, TakesOnlyWhatABundleIsMadeOfUpToTheCap) {
  // Passed to extract_archive() explicitly, so the size of these small archives has no part in the
  // result.
  constexpr std::uint64_t CAP = 64 * 1024;
  // Refused: before its last entry is written. CutShort: while the last entry is written.
  enum Outcome { Taken, Refused, CutShort };
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    Outcome outcome;
  };
  const ZipEntry app{"Zorvel.app/", ZipEntry::Folder, "", 0755};
  const ZipEntry contents{"Zorvel.app/Contents/", ZipEntry::Folder, "", 0755};
  // A link may climb as long as it stays inside the destination: "Top" goes up one level from
  // Zorvel.app and comes back, while "../.." from the same folder leads out. For sizes, two files
  // of 32768 bytes fill the cap exactly and one more byte is refused. Where 262144 bytes are
  // declared as 1, only counting during the write can find it.
  const Case cases[] = {
      {"a bundle with links inside it",
       {app,
        contents,
        {"Zorvel.app/Contents/MacOS/zorvel", ZipEntry::File, "program", 0755},
        {"Zorvel.app/Contents/Current", ZipEntry::Symlink, "MacOS"},
        {"Zorvel.app/Contents/Frameworks/Lib", ZipEntry::Symlink, "../Current/zorvel"},
        {"Zorvel.app/Top", ZipEntry::Symlink, "./../Zorvel.app/Contents"}},
       Taken},
      {"a link climbing out", {app, {"Zorvel.app/up", ZipEntry::Symlink, "../.."}}, Refused},
      {"a link climbing out from the top", {{"up", ZipEntry::Symlink, ".."}}, Refused},
      {"an absolute link", {app, {"Zorvel.app/etc", ZipEntry::Symlink, "/etc"}}, Refused},
      // The climb after a step down goes from wherever the link Root leads, here the top.
      {"a link climbing after going through another",
       {app,
        contents,
        {"Zorvel.app/Contents/Root", ZipEntry::Symlink, "../.."},
        {"Zorvel.app/Contents/Out", ZipEntry::Symlink, "Root/../evil"}},
       Refused},
      {"an empty link", {app, {"Zorvel.app/nothing", ZipEntry::Symlink, ""}}, Refused},
      {"a character device", {app, {"Zorvel.app/null", ZipEntry::File, "", 0666, AE_IFCHR}}, Refused},
      {"a block device", {app, {"Zorvel.app/disk", ZipEntry::File, "", 0666, AE_IFBLK}}, Refused},
      {"a socket", {app, {"Zorvel.app/socket", ZipEntry::File, "", 0666, AE_IFSOCK}}, Refused},
      {"files up to the cap",
       {app, {"Zorvel.app/a", ZipEntry::File, noise(CAP / 2)}, {"Zorvel.app/b", ZipEntry::File, noise(CAP / 2)}},
       Taken},
      {"files beyond the cap in all",
       {app,
        {"Zorvel.app/a", ZipEntry::File, noise(CAP / 2)},
        {"Zorvel.app/b", ZipEntry::File, noise(CAP / 2)},
        {"Zorvel.app/c", ZipEntry::File, "x"}},
       Refused},
      // A few hundred bytes of archive for a quarter of a megabyte.
      {"one file beyond the cap", {app, {"Zorvel.app/zeros", ZipEntry::File, std::string(4 * CAP, '\0')}}, Refused},
      {"data beyond its declared size",
       {app, {"Zorvel.app/zeros", ZipEntry::File, std::string(4 * CAP, '\0'), 0644, 0, 1}},
       CutShort},
      // Declared, it would be written as a hole of that size.
      {"a declared size beyond the cap",
       {app, {"Zorvel.app/sparse", ZipEntry::File, "x", 0644, 0, std::uint32_t{1} << 31}},
       Refused},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto destination = dir.path() / "extracted";
    fs::create_directories(destination);
    write_file(dir.path() / "a.zip", make_zip(c.entries));
    const auto result = zorvel::extract_archive(dir.path() / "a.zip", destination, CAP);
    EXPECT_EQ(result.has_value(), c.outcome == Taken) << c.what;
    // The offending entry is the last one in each list. Its link status is read, because a link
    // pointing nowhere would look absent if it were followed. CutShort cases are left out, as part
    // of their last file may have been written.
    if (c.outcome == Refused) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination / c.entries.back().name))) << c.what;
    }
    // Checked for every outcome, so an archive that is refused or cut short must also leave
    // nothing special behind and stay within the cap.
    const auto unpacked = unpacked_in(destination);
    EXPECT_TRUE(unpacked.only_files_folders_and_links) << c.what;
    EXPECT_LE(unpacked.bytes, CAP) << c.what;
  }
}

TEST(ExtractArchive, DropsSetIdBitsAndKeepsTheProgramRunnable) {
  TempDir dir;
  fs::create_directories(dir.path() / "extracted");
  // The leading octal digit 4 is the set-user-ID bit and 2 the set-group-ID bit; the 755 after it
  // must still leave the owner able to run the file.
  write_file(dir.path() / "a.zip",
             make_zip({{"setuid", ZipEntry::File, "x", 04755}, {"setgid", ZipEntry::File, "x", 02755}}));
  ASSERT_TRUE(zorvel::extract_archive(dir.path() / "a.zip", dir.path() / "extracted"));
  for (const char* name : {"setuid", "setgid"}) {
    const auto permissions = fs::status(dir.path() / "extracted" / name).permissions();
    EXPECT_EQ(permissions & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none) << name;
    EXPECT_NE(permissions & fs::perms::owner_exec, fs::perms::none) << name;
  }
}

// Without a cap of its own, an archive may unpack to twenty times its size and no more than 2 GiB.
TEST(ExtractArchive, TheCapFollowsTheArchiveSize) {
  // The noise needs a cap of about its own size and gets about twenty times that. The zeros would
  // need roughly a thousand times their archive's size, so they are refused.
  const std::pair<std::string, bool> cases[] = {
      {noise(200 * 1024), true},            // incompressible: about its own size
      {std::string(1 << 20, '\0'), false},  // a megabyte of zeros packs into about a kilobyte
  };
  for (const auto& [content, taken] : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "extracted");
    write_file(dir.path() / "a.zip", make_zip({{"f", ZipEntry::File, content}}));
    EXPECT_EQ(zorvel::extract_archive(dir.path() / "a.zip", dir.path() / "extracted").has_value(), taken)
        << content.size();
  }
  // 1000 bytes times twenty. In the next line twenty times 1 GiB would be 20 GiB, so the fixed
  // limit of 2 GiB applies.
  EXPECT_EQ(zorvel::unpacked_size_cap(1000), 20000u);
  EXPECT_EQ(zorvel::unpacked_size_cap(std::uint64_t{1} << 30), std::uint64_t{2} << 30);
}

}  // namespace
