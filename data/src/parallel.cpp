#include "gravelwick/data/parallel.hpp"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/forced_unwind.hpp"

namespace gravelwick_data {

namespace {

bool read_long(const std::string& path, long& out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> out);
}

// Distinct (package, core) pairs of the CPUs listed under /sys.
std::size_t cores_from_sysfs() {
  DIR* dir = opendir("/sys/devices/system/cpu");
  if (dir == nullptr) return 0;
  std::set<std::pair<long, long>> cores;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    bool digits = true;
    for (std::size_t i = 3; i < name.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
    if (!digits) continue;
    const std::string topology = "/sys/devices/system/cpu/" + name + "/topology/";
    long package = 0;
    long core = 0;
    if (!read_long(topology + "physical_package_id", package) || !read_long(topology + "core_id", core)) continue;
    cores.emplace(package, core);
  }
  closedir(dir);
  return cores.size();
}

// Distinct ("physical id", "core id") pairs of /proc/cpuinfo.
std::size_t cores_from_cpuinfo() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return 0;
  std::set<std::pair<long, long>> cores;
  long package = 0;
  long core = -1;
  std::string line;
  auto value_of = [](const std::string& text) {
    const auto colon = text.find(':');
    return colon == std::string::npos ? -1L : std::strtol(text.c_str() + colon + 1, nullptr, 10);
  };
  while (std::getline(in, line)) {
    if (line.rfind("physical id", 0) == 0) {
      package = value_of(line);
    } else if (line.rfind("core id", 0) == 0) {
      core = value_of(line);
    } else if (line.empty()) {
      if (core >= 0) cores.emplace(package, core);
      package = 0;
      core = -1;
    }
  }
  if (core >= 0) cores.emplace(package, core);
  return cores.size();
}

// Pools being built or torn down at this moment: both change the scheduler's
// shared state.
std::atomic<int> scheduler_changes{0};

struct SchedulerChange {
  SchedulerChange() { scheduler_changes.fetch_add(1); }
  ~SchedulerChange() { scheduler_changes.fetch_sub(1); }
  SchedulerChange(const SchedulerChange&) = delete;
  SchedulerChange& operator=(const SchedulerChange&) = delete;
};

#ifdef __GLIBC__
// At exit the thread library tears down the exiting thread's scheduler state,
// which enters the scheduler. In a child that must not, the process ends here
// instead, with the same status, once the exit handlers registered after this
// one have run and the C streams are flushed.
void end_before_scheduler_teardown(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}
#endif

// Runs in the child of every fork once a pool has been built. The threads
// that were running work or changing the scheduler are gone from the child.
void after_fork_in_child() {
  const bool entered = detail::pool_use.load() == detail::PoolUse::Ran || scheduler_changes.load() > 0;
  scheduler_changes.store(0);
  if (!entered) return;
  detail::pool_use.store(detail::PoolUse::ForkedAfterRun);
#ifdef __GLIBC__
  on_exit(end_before_scheduler_teardown, nullptr);
#endif
}

void watch_forks() {
  static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  if (registered != 0) throw ThreadPoolBuildError("the fork handler cannot be registered");
}

}  // namespace

namespace detail {

std::atomic<PoolUse> pool_use{PoolUse::None};

void note_pool_run() {
  PoolUse seen = PoolUse::None;
  if (pool_use.compare_exchange_strong(seen, PoolUse::Ran)) return;
  GW_CHECK(seen == PoolUse::Ran, "no thread pool runs in a child forked after pools ran");
}

}  // namespace detail

std::size_t physical_core_count() {
  std::size_t count = cores_from_sysfs();
  if (count == 0) count = cores_from_cpuinfo();
  if (count == 0) count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

Pool::Pool(std::size_t workers) : workers_(workers) {
  GW_CHECK(workers >= 2, "a thread pool has at least 2 workers");
  GW_CHECK(pools_usable(), "no thread pool is built in a child forked after pools ran");
  try {
    watch_forks();
    const SchedulerChange change;
    if (workers > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      throw ThreadPoolBuildError("worker count " + std::to_string(workers) + " is too large");
    }
    arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
    arena_->initialize();
  } catch (const ThreadPoolBuildError&) {
    throw;
  } catch (const std::exception& e) {
    throw ThreadPoolBuildError(e.what());
  } catch (...) {
    rethrow_if_forced_unwind();
    throw ThreadPoolBuildError("unknown failure while creating the worker threads");
  }
}

Pool::~Pool() {
  if (!pools_usable()) {
    // Tearing the arena down would enter the scheduler the parent's threads
    // left behind; the child keeps it unused instead.
    static_cast<void>(arena_.release());
    return;
  }
  const SchedulerChange change;
  arena_.reset();
}

std::unique_ptr<Pool> Pool::create(std::size_t workers) {
  if (workers < 2 || !pools_usable()) return nullptr;
  return std::make_unique<Pool>(workers);
}

}  // namespace gravelwick_data
