#include "gravelwick/data/parallel.hpp"

#include <dirent.h>

#include <cctype>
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

}  // namespace

std::size_t physical_core_count() {
  std::size_t count = cores_from_sysfs();
  if (count == 0) count = cores_from_cpuinfo();
  if (count == 0) count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

Pool::Pool(std::size_t workers) : workers_(workers) {
  GW_CHECK(workers >= 2, "a thread pool has at least 2 workers");
  try {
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

Pool::~Pool() = default;

std::unique_ptr<Pool> Pool::create(std::size_t workers) {
  if (workers < 2) return nullptr;
  return std::make_unique<Pool>(workers);
}

}  // namespace gravelwick_data
