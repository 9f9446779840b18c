// The number of physical cores this process may use: the cores among the CPUs
// of its affinity mask, bounded by its cgroup's CPU quota.
//
// Everything is read afresh on each call. The affinity mask can change while
// the process runs and a forked child may be moved to another cgroup, and the
// cost (a handful of small reads from /proc and /sys) only matters per
// training, optimization or deserialization call, never per prediction.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gravelwick/data/parallel.hpp"

namespace gravelwick_data {

namespace {

// No real machine numbers its CPUs this high; larger values in a CPU list mean
// the file is broken, and refusing them keeps a bogus range from allocating.
constexpr std::size_t kMaxCpu = std::size_t{1} << 16;

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole decimal number without sign, or nothing.
std::optional<unsigned long long> parse_unsigned(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A kernel CPU list such as "0-3,8,10-11"; nothing when malformed.
std::optional<std::vector<std::size_t>> parse_cpu_list(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::size_t> cpus;
  for (const std::string_view item : split(text, ',')) {
    const auto dash = item.find('-');
    const auto first = parse_unsigned(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parse_unsigned(item.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= kMaxCpu) return std::nullopt;
    if (cpus.size() + (*last - *first) >= kMaxCpu) return std::nullopt;  // repeated ranges
    for (auto cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<std::size_t>(cpu));
  }
  return cpus;
}

std::string cpu_dir(const std::string& root, std::size_t cpu) {
  return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}

// Cores counted by the kernel's sibling lists: a CPU shares its core with the
// CPUs of its thread_siblings_list. Nothing when a CPU has no readable list.
std::optional<std::size_t> cores_from_sysfs(const std::string& root, const std::vector<std::size_t>& cpus) {
  std::set<std::size_t> covered;  // CPUs whose core is already counted
  std::size_t cores = 0;
  for (const std::size_t cpu : cpus) {
    if (covered.count(cpu) != 0) continue;
    const auto line = read_first_line(cpu_dir(root, cpu) + "/topology/thread_siblings_list");
    const auto siblings = line ? parse_cpu_list(*line) : std::nullopt;
    if (!siblings || std::find(siblings->begin(), siblings->end(), cpu) == siblings->end()) return std::nullopt;
    covered.insert(siblings->begin(), siblings->end());
    ++cores;
  }
  return cores;
}

// Cores counted by the distinct ("physical id", "core id") pairs that
// /proc/cpuinfo gives the CPUs. Nothing when a CPU is missing from it.
std::optional<std::size_t> cores_from_cpuinfo(const std::string& root, const std::vector<std::size_t>& cpus) {
  std::ifstream in(root + "/proc/cpuinfo");
  if (!in) return std::nullopt;
  // processor -> (physical id, core id)
  std::map<unsigned long long, std::pair<unsigned long long, unsigned long long>> cores_of;
  constexpr unsigned long long kNone = ~0ULL;
  unsigned long long processor = kNone;
  unsigned long long package = 0;
  unsigned long long core = kNone;
  const auto flush = [&] {
    if (processor != kNone && core != kNone) cores_of[processor] = {package, core};
    processor = kNone;
    package = 0;
    core = kNone;
  };
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (trim(line).empty()) flush();
      continue;
    }
    const std::string_view key = trim(std::string_view(line).substr(0, colon));
    const unsigned long long value = parse_unsigned(trim(std::string_view(line).substr(colon + 1))).value_or(kNone);
    if (key == "processor") {
      processor = value;
    } else if (key == "physical id") {
      package = value;
    } else if (key == "core id") {
      core = value;
    }
  }
  flush();
  std::set<std::pair<unsigned long long, unsigned long long>> cores;
  for (const std::size_t cpu : cpus) {
    const auto found = cores_of.find(cpu);
    if (found == cores_of.end()) return std::nullopt;
    cores.insert(found->second);
  }
  return cores.size();
}

// ceil(quota / period), or nothing for a missing period or quota.
std::optional<std::size_t> cpus_of_quota(std::optional<unsigned long long> quota,
                                         std::optional<unsigned long long> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<std::size_t>(*quota / *period + (*quota % *period != 0 ? 1 : 0));
}

// The CPU limit set by the files of one cgroup folder: cgroup v2 "cpu.max"
// ("max 100000" is no limit, "200000 100000" is 2 CPUs), or cgroup v1
// "cpu.cfs_quota_us" over "cpu.cfs_period_us" (a quota of -1 is no limit).
std::optional<std::size_t> cgroup_folder_limit(const std::string& folder, bool v2) {
  if (v2) {
    const auto line = read_first_line(folder + "/cpu.max");
    if (!line) return std::nullopt;
    const auto fields = split(trim(*line), ' ');
    if (fields.size() != 2) return std::nullopt;
    return cpus_of_quota(parse_unsigned(fields[0]), parse_unsigned(fields[1]));
  }
  const auto quota = read_first_line(folder + "/cpu.cfs_quota_us");
  const auto period = read_first_line(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of_quota(parse_unsigned(trim(*quota)), parse_unsigned(trim(*period)));
}

// Undoes the octal escapes (\040 for a space and so on) of a mountinfo path.
std::string unescape_mount_path(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Membership {
  std::optional<std::string> v2;  // the "0::" line
  std::optional<std::string> v1;  // the line of the hierarchy holding "cpu"
};

// The process's cgroup paths, from lines "id:controllers:path" of /proc/self/cgroup.
Membership read_membership(const std::string& root) {
  Membership membership;
  std::ifstream in(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      membership.v2 = std::move(path);
    } else {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") != names.end()) membership.v1 = std::move(path);
    }
  }
  return membership;
}

// The path of `path` below a mount of the hierarchy whose root is `mount_root`,
// or nothing when the mount does not contain it.
std::optional<std::string> below_mount(const std::string& path, const std::string& mount_root) {
  if (mount_root == "/") return path == "/" ? std::string() : path;
  if (path.compare(0, mount_root.size(), mount_root) != 0) return std::nullopt;
  if (path.size() == mount_root.size()) return std::string();
  if (path[mount_root.size()] != '/') return std::nullopt;
  return path.substr(mount_root.size());
}

// The smallest CPU limit of the process's cgroups and their parents, in every
// mounted cgroup hierarchy that holds them. Nothing when none sets a limit.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root) {
  const Membership membership = read_membership(root);
  if (!membership.v2 && !membership.v1) return std::nullopt;
  std::optional<std::size_t> limit;
  std::ifstream in(root + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 4 || dash - fields.begin() < 6) continue;
    const std::string_view type = dash[1];
    const bool v2 = type == "cgroup2";
    if (!v2 && type != "cgroup") continue;
    const std::optional<std::string>& path = v2 ? membership.v2 : membership.v1;
    if (!path) continue;
    if (!v2) {
      const auto options = split(dash[3], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    auto relative = below_mount(*path, unescape_mount_path(fields[3]));
    if (!relative) continue;
    const std::string mount_point = root + unescape_mount_path(fields[4]);
    // A parent's limit binds its children too: walk up to the mount's root.
    while (true) {
      const auto here = cgroup_folder_limit(mount_point + *relative, v2);
      if (here) limit = std::min(limit.value_or(*here), *here);
      if (relative->empty()) break;
      relative->erase(relative->rfind('/'));
    }
  }
  return limit;
}

// The CPUs of the calling thread's affinity mask; empty when it cannot be read.
std::vector<std::size_t> affinity_cpus() {
  for (std::size_t capacity = CPU_SETSIZE; capacity <= kMaxCpu; capacity *= 2) {
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) return {};
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::vector<std::size_t> cpus;
      for (std::size_t cpu = 0; cpu < capacity; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(cpu);
      }
      CPU_FREE(set);
      return cpus;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return {};  // EINVAL: the kernel's mask is larger
  }
  return {};
}

}  // namespace

std::size_t physical_core_count_under(const std::string& root, std::vector<std::size_t> cpus) {
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  std::optional<std::size_t> cores = cores_from_sysfs(root, cpus);
  if (!cores) cores = cores_from_cpuinfo(root, cpus);
  std::size_t count = cores.value_or(cpus.size());  // no topology: every CPU is a core
  if (const auto limit = cgroup_cpu_limit(root)) count = std::min(count, *limit);
  return std::max<std::size_t>(count, 1);
}

std::size_t physical_core_count() {
  std::vector<std::size_t> cpus = affinity_cpus();
  if (cpus.empty()) {
    const auto online = read_first_line("/sys/devices/system/cpu/online");
    if (const auto listed = online ? parse_cpu_list(*online) : std::nullopt) cpus = *listed;
  }
  if (cpus.empty()) {
    for (std::size_t cpu = 0; cpu < std::thread::hardware_concurrency(); ++cpu) cpus.push_back(cpu);
  }
  return physical_core_count_under("", std::move(cpus));
}

}  // namespace gravelwick_data
