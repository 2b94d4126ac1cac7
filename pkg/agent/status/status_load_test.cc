// The status socket under load: many clients at once over a real unix socket, most of them
// asking for the status over and over as the tray does, the rest slow or hostile. The clients
// run in a child process, so that the descriptors, threads and memory counted in this process
// are the server's alone.
//
// ORVEL_LOAD_CLIENTS sets the number of clients (200; 50 under ThreadSanitizer).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/status/status.h"
#include "testing/util/captured_log.h"
#include "testing/util/temp_dir.h"

namespace agent::status {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultClients = 50;
#else
constexpr int kDefaultClients = 200;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep freed memory aside: RSS says little
#else
constexpr bool kSanitized = false;
#endif

// How long the tray waits for an answer.
constexpr auto kTrayDeadline = std::chrono::seconds(4);
constexpr int kRequestsPerClient = 10;

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Resident memory of this process in KiB.
long RssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kTrayDeadline).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the end of the stream; false on a time-out or an error.
bool ReadToEnd(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
}

// What the clients of the child process saw.
struct Outcome {
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::atomic<long> slowest_ms{0};
  std::mutex mu;
  std::string first_failure;

  void Fail(const std::string& what) {
    if (failed++ == 0) {
      std::lock_guard lock(mu);
      first_failure = what;
    }
  }
};

// A well-behaved client: asks for the status and reads the whole answer, again and again.
void AskForStatus(const std::string& path, Outcome& o) {
  for (int i = 0; i < kRequestsPerClient; ++i) {
    const auto start = Clock::now();
    const int fd = Connect(path);
    if (fd < 0) {
      o.Fail(std::string("connect: ") + std::strerror(errno));
      continue;
    }
    std::string reply;
    const bool ok = SendAll(fd, R"({"Id":0})") && ReadToEnd(fd, &reply);
    close(fd);
    const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    long seen = o.slowest_ms.load();
    while (ms > seen && !o.slowest_ms.compare_exchange_weak(seen, ms)) {
    }
    if (!ok) {
      o.Fail("no answer within the tray's deadline");
    } else if (reply.find(R"("tenant_id":"tenant-load")") == std::string::npos) {
      o.Fail("unexpected answer: " + reply.substr(0, 200));
    } else {
      ++o.answered;
    }
  }
}

// A slow or hostile client, one of `kinds` ways by `kind`, repeated until `stop`.
constexpr int kHostileKinds = 8;
void Misbehave(const std::string& path, int kind, uint32_t seed, const std::atomic<bool>& stop) {
  std::mt19937 rng(seed);
  while (!stop.load()) {
    const int fd = Connect(path);
    if (fd < 0) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    switch (kind) {
      case 0:  // writes its request a byte at a time, with pauses
        for (char c : std::string(R"({"Id":0})")) {
          if (!SendAll(fd, std::string_view(&c, 1))) break;
          std::this_thread::sleep_for(milliseconds(30));
        }
        break;
      case 1:  // asks and never reads the answer
        (void)SendAll(fd, R"({"Id":0})");
        std::this_thread::sleep_for(milliseconds(300));
        break;
      case 2: {  // garbage
        std::string junk(1 + rng() % 4096, '\0');
        for (char& c : junk) c = static_cast<char>(rng());
        (void)SendAll(fd, junk);
        (void)ReadToEnd(fd, nullptr);
        break;
      }
      case 3: {  // a line without end: megabytes until the server hangs up
        const std::string chunk(256 * 1024, 'a');
        for (int i = 0; i < 16 && SendAll(fd, chunk); ++i) {
        }
        break;
      }
      case 4:  // JSON nested far too deep
        (void)SendAll(fd, R"({"Id":)" + std::string(200000, '['));
        (void)ReadToEnd(fd, nullptr);
        break;
      case 5:  // connects and goes
        break;
      case 6:  // closes its writing side: first with nothing sent, then after a request
        if (rng() % 2 == 0) (void)SendAll(fd, R"({"Id":0})");
        shutdown(fd, SHUT_WR);
        (void)ReadToEnd(fd, nullptr);
        break;
      default:  // connects and says nothing until the server cuts it off
        (void)ReadToEnd(fd, nullptr);
        break;
    }
    close(fd);
  }
}

// The child's work: `clients` clients at once, a quarter of them misbehaving until the others
// are done. Writes "<answered> <failed> <slowest ms> <first failure>" to `out`.
[[noreturn]] void RunClients(const std::string& path, int clients, int out) {
  Outcome o;
  std::atomic<bool> stop{false};
  std::vector<std::thread> good, bad;
  for (int i = 0; i < clients; ++i) {
    if (i % 4 == 3) {
      bad.emplace_back(Misbehave, path, (i / 4) % kHostileKinds, static_cast<uint32_t>(i),
                       std::cref(stop));
    } else {
      good.emplace_back(AskForStatus, path, std::ref(o));
    }
  }
  for (auto& t : good) t.join();
  stop = true;
  for (auto& t : bad) t.join();
  const std::string report = std::to_string(o.answered.load()) + " " +
                             std::to_string(o.failed.load()) + " " +
                             std::to_string(o.slowest_ms.load()) + " " + o.first_failure;
  (void)!write(out, report.data(), report.size());
  _exit(0);
}

TEST(StatusSocketLoadTest, KeepsAnsweringUnderManySlowAndHostileClients) {
  int clients = kDefaultClients;
  if (const char* v = std::getenv("ORVEL_LOAD_CLIENTS"); v != nullptr && *v != '\0') {
    clients = std::max(4, std::atoi(v));
  }
  testing_util::TempDir dir;
  const std::string path = dir.Path("tray.sock");

  // The clients' process is forked while this one has a single thread.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    RunClients(path, clients, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  close(go[0]);

  testing_util::CapturedLog log;
  const auto load_start = Clock::now();
  const size_t fds_before = CountEntries("/proc/self/fd");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [notifier, started] = CreateIPCStatusNotifier(ctx, path);
  ASSERT_TRUE(started.ok()) << started.message();
  notifier->SetTenantID("tenant-load");
  const size_t fds_serving = CountEntries("/proc/self/fd");
  const size_t tasks_serving = CountEntries("/proc/self/task");
  const long rss_serving = RssKiB();
  std::printf("load test: %d clients; the server holds %zu descriptors and %zu threads, %ld KiB\n",
              clients, fds_serving, tasks_serving, rss_serving);

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  size_t fds_most = 0, tasks_most = 0;
  long rss_most = 0;
  std::string report;
  for (;;) {
    fds_most = std::max(fds_most, CountEntries("/proc/self/fd"));
    tasks_most = std::max(tasks_most, CountEntries("/proc/self/task"));
    rss_most = std::max(rss_most, RssKiB());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 10) == 0) continue;
    char buf[1024];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the clients' process failed";

  int answered = 0, failed = 0;
  long slowest = 0;
  int consumed = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %ld %n", &answered, &failed, &slowest, &consumed), 3)
      << report;
  std::printf(
      "load test: %d answers, slowest %ld ms; at most %zu descriptors, %zu threads, %ld "
      "KiB\n",
      answered, slowest, fds_most, tasks_most, rss_most);
  const int good = clients - clients / 4;
  EXPECT_EQ(failed, 0) << "first failure: " << report.substr(static_cast<size_t>(consumed));
  EXPECT_EQ(answered, good * kRequestsPerClient);
  // One thread, one descriptor per connection served at once, and buffers of bounded size.
  EXPECT_EQ(tasks_most, tasks_serving);
  EXPECT_LE(fds_most, fds_serving + ipc::kMaxConnections);
  if (!kSanitized) {
    EXPECT_LT(rss_most - rss_serving, 64L * 1024) << "resident memory grew by more than 64 MiB";
  }

  // The warnings about bad clients: the first few in full, the rest counted (the count is logged
  // a minute on, or when the server stops).
  const auto lines = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("IPC server: "); at != std::string::npos;
         at = text.find("IPC server: ", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - load_start).count();
  EXPECT_LE(lines(log.Text()), static_cast<size_t>(10 + 1 + seconds / 60)) << log.Text();

  // Every connection is let go once its client is gone; the server still answers.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (CountEntries("/proc/self/fd") <= fds_serving) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }()) << CountEntries("/proc/self/fd")
       << " descriptors, " << fds_serving << " before the load";
  {
    const int fd = Connect(path);
    ASSERT_GE(fd, 0);
    std::string reply;
    EXPECT_TRUE(SendAll(fd, R"({"Id":0})") && ReadToEnd(fd, &reply));
    close(fd);
    EXPECT_THAT(reply, ::testing::HasSubstr(R"("tenant_id":"tenant-load")"));
  }

  // Stopping closes everything and ends the thread.
  cancel();
  notifier.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("IPC server: warnings suppressed"));
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks_serving - 1);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds_before);  // which counted the pipes to the child
}

}  // namespace
}  // namespace agent::status
