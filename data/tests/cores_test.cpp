/*
 * Checks how physical_core_count_under turns a folder laid out like a Linux root into a core
 * count, and how physical_core_count follows the calling thread's CPU mask. Most tests build a map
 * from relative path to file text, which FakeRoot writes to a temporary folder before the count is
 * taken for a list of CPU numbers. The cgroup tests keep eight single-thread cores fixed, so a
 * result below 8 points to a CPU quota.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gravelwick/data/parallel.hpp"

namespace fs = std::filesystem;
using gravelwick_data::physical_core_count;
using gravelwick_data::physical_core_count_under;

namespace {

using Files = std::map<std::string, std::string>;

// A folder laid out like "/" holding just the given files.
class FakeRoot {
 public:
  // Paths must be relative: joining an absolute path to root_ would discard root_ and write to the
  // real file system.
  explicit FakeRoot(const Files& files) {
    std::string pattern = (fs::temp_directory_path() / "gw-cores-XXXXXX").string();
    // mkdtemp replaces the X characters in place and so needs the writable buffer of pattern;
    // root_ takes its own copy of the result.
    root_ = mkdtemp(pattern.data());
    for (const auto& [path, text] : files) {
      const fs::path file = fs::path(root_) / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  ~FakeRoot() { fs::remove_all(root_); }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

std::vector<std::size_t> range(std::size_t n) {
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < n; ++cpu) cpus.push_back(cpu);
  return cpus;
}

// Eight CPUs on four cores: CPU k and CPU k + 4 are hyper-threads of one core.
Files smt_topology() {
  Files files;
  for (int cpu = 0; cpu < 8; ++cpu) {
    const int core = cpu % 4;
    files["sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list"] =
        std::to_string(core) + "," + std::to_string(core + 4) + "\n";
  }
  return files;
}

// Eight CPUs, each its own core.
Files flat_topology() {
  Files files;
  for (int cpu = 0; cpu < 8; ++cpu) {
    files["sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list"] =
        std::to_string(cpu) + "\n";
  }
  return files;
}

std::string cpuinfo_entry(int processor, int package, int core) {
  return "processor\t: " + std::to_string(processor) + "\nmodel name\t: test\nphysical id\t: " +
         std::to_string(package) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
}

// In a mountinfo line the fourth field is the root of the mount within its file system and the
// fifth is the mount point. After the lone hyphen come type, source and options, and for cgroup v1
// the options name the controllers.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,relatime shared:4 - cgroup2 cgroup2 rw\n";
const std::string kV1CpuMount =
    "35 25 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
const std::string kV1MemoryMount =
    "36 25 0:32 / /sys/fs/cgroup/memory rw,nosuid,relatime shared:10 - cgroup cgroup rw,memory\n";

// Takes base by value, so shared sets such as v2 stay as they are. A path in both maps gets its
// text from more, which lets a test replace one file of a topology.
Files with(Files base, const Files& more) {
  for (const auto& [path, text] : more) base[path] = text;
  return base;
}

Files v1_quota(const std::string& folder, const std::string& quota, const std::string& period) {
  return {{folder + "/cpu.cfs_quota_us", quota}, {folder + "/cpu.cfs_period_us", period}};
}

struct CgroupCase {
  const char* name;
  Files files;
  std::size_t expected;  // of eight single-thread cores
};

void expect_counts_on_eight_cores(const std::vector<CgroupCase>& cases) {
  for (const CgroupCase& c : cases) {
    const FakeRoot root(with(flat_topology(), c.files));
    EXPECT_EQ(physical_core_count_under(root.path(), range(8)), c.expected) << c.name;
  }
}

}  // namespace

TEST(Cores, HyperThreadsOfOneCoreCountOnceAmongTheAllowedCpus) {
  struct Case {
    const char* name;
    std::vector<std::size_t> cpus;
    std::size_t expected;
  };
  const FakeRoot root(smt_topology());
  // In the mixed case CPUs 1 and 5 share core 1 and CPU 2 is on core 2, giving 2.
  for (const Case& c : std::vector<Case>{
           {"all eight CPUs", range(8), 4},
           {"both threads of one core", {0, 4}, 1},
           {"one thread of each of two cores", {0, 1}, 2},
           {"mixed", {1, 5, 2}, 2},
           {"one CPU", {6}, 1},
           {"no CPU still counts one", {}, 1},
       }) {
    EXPECT_EQ(physical_core_count_under(root.path(), c.cpus), c.expected) << c.name;
  }
}

TEST(Cores, TopologyFallsBackToCpuinfoThenToOneCorePerCpu) {
  // Two packages of two cores with two threads each; core ids repeat across packages.
  std::string cpuinfo;
  // Each row is {package, core} for one CPU. CPUs 0 and 4 are both {0, 0} and count once; CPUs 0
  // and 2 are {0, 0} and {1, 0} and count twice, as a core id alone does not identify a core.
  const int layout[8][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (int cpu = 0; cpu < 8; ++cpu) cpuinfo += cpuinfo_entry(cpu, layout[cpu][0], layout[cpu][1]);
  struct Case {
    const char* name;
    Files files;
    std::vector<std::size_t> cpus;
    std::size_t expected;
  };
  // For {0, 4, 9} the expected 3 means that cpuinfo is dropped for the whole set once CPU 9 has no
  // entry; still using it for 0 and 4 would give 2.
  for (const Case& c : std::vector<Case>{
           {"cpuinfo only", {{"proc/cpuinfo", cpuinfo}}, range(8), 4},
           {"cpuinfo, siblings of a package", {{"proc/cpuinfo", cpuinfo}}, {0, 4}, 1},
           {"cpuinfo, same core id in two packages", {{"proc/cpuinfo", cpuinfo}}, {0, 2}, 2},
           {"a CPU without sibling list",
            with(smt_topology(), {{"sys/devices/system/cpu/cpu5/topology/thread_siblings_list", ""},
                                  {"proc/cpuinfo", cpuinfo}}),
            {0, 5},
            2},
           {"a CPU missing from cpuinfo", {{"proc/cpuinfo", cpuinfo}}, {0, 4, 9}, 3},
           {"nothing to read", {}, {0, 1, 2}, 3},
       }) {
    const FakeRoot root(c.files);
    EXPECT_EQ(physical_core_count_under(root.path(), c.cpus), c.expected) << c.name;
  }
}

TEST(Cores, MalformedTopologyIsIgnored) {
  // Each broken sibling list makes the count fall back to one core per CPU.
  for (const std::string& list : std::vector<std::string>{"garbage", "0-", "3-1", "0-4000000000", "0,,1", "-1", "1",
                                 std::string(20000, '0') + "-1", "0-65535,0-65535"}) {
    // CPU 4 keeps its valid list "0,4" and there is no cpuinfo. Intact lists would give 1 for this
    // pair, so 2 shows that one bad list is enough to abandon them.
    const FakeRoot root(with(smt_topology(), {{"sys/devices/system/cpu/cpu0/topology/thread_siblings_list", list}}));
    EXPECT_EQ(physical_core_count_under(root.path(), {0, 4}), 2u) << list;
  }
  const FakeRoot cpuinfo(Files{{"proc/cpuinfo", "processor: x\ncore id: 0\n\nprocessor : 1\ncore id : -3\n\n:::\n"}});
  EXPECT_EQ(physical_core_count_under(cpuinfo.path(), {0, 1}), 2u);
}

TEST(Cores, CgroupQuotaBoundsTheCount) {
  const Files v2 = {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount}};
  // The memory line and mount come first, so the cpu hierarchy has to be picked by controller name
  // and not by position.
  const Files v1 = {{"proc/self/cgroup", "5:memory:/app\n4:cpu,cpuacct:/app\n"},
                    {"proc/self/mountinfo", kV1MemoryMount + kV1CpuMount}};
  const std::string cpu_max = "sys/fs/cgroup/app/cpu.max";
  const std::string v1_app = "sys/fs/cgroup/cpu,cpuacct/app";
  // The limit is quota divided by period, rounded up and capped at the core count: 150000 / 100000
  // = 1.5 gives 2, 250001 / 50000 is just above 5 and gives 6, and 6400000 / 100000 = 64 stays at
  // 8. An absent period or file sets no limit.
  expect_counts_on_eight_cores({
      {"v2 two CPUs", with(v2, {{cpu_max, "200000 100000\n"}}), 2},
      {"v2 no limit", with(v2, {{cpu_max, "max 100000\n"}}), 8},
      {"v2 one and a half CPUs round up", with(v2, {{cpu_max, "150000 100000\n"}}), 2},
      {"v2 a tenth of a CPU", with(v2, {{cpu_max, "10000 100000\n"}}), 1},
      {"v2 quota above the cores", with(v2, {{cpu_max, "6400000 100000\n"}}), 8},
      {"v2 no cpu.max file", v2, 8},
      {"v1 three CPUs", with(v1, v1_quota(v1_app, "300000\n", "100000\n")), 3},
      {"v1 no limit", with(v1, v1_quota(v1_app, "-1\n", "100000\n")), 8},
      {"v1 rounds up", with(v1, v1_quota(v1_app, "250001\n", "50000\n")), 6},
      {"v1 without period", with(v1, {{v1_app + "/cpu.cfs_quota_us", "100000\n"}}), 8},
      {"quota of a cgroup the process is not in", with(v2, {{"sys/fs/cgroup/other/cpu.max", "100000 100000"}}), 8},
      {"no membership file", {{"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "100000 100000"}}, 8},
  });
}

TEST(Cores, TheSmallestLimitAlongTheCgroupPathApplies) {
  const Files v2 = {{"proc/self/cgroup", "0::/a/b/c\n"}, {"proc/self/mountinfo", kV2Mount}};
  const std::string a = "sys/fs/cgroup/a/";
  // Limits count from the process's cgroup up to the mount root, and the smallest wins: with 5
  // CPUs at a and 2 at a/b the result is 2, though c has no file of its own. Levels without a file
  // or with "max" add no bound.
  expect_counts_on_eight_cores({
      {"parent limit, child unlimited",
       with(v2, {{a + "cpu.max", "300000 100000"}, {a + "b/c/cpu.max", "max 100000"}}),
       3},
      {"child tighter than parent",
       with(v2, {{a + "cpu.max", "500000 100000"}, {a + "b/cpu.max", "200000 100000"}}),
       2},
      {"grandparent tightest",
       with(v2, {{"sys/fs/cgroup/cpu.max", "100000 100000"}, {a + "b/c/cpu.max", "700000 100000"}}),
       1},
      {"a sibling's limit does not apply", with(v2, {{a + "x/cpu.max", "100000 100000"}}), 8},
  });
}

TEST(Cores, CgroupMountsAreFoundThroughMountinfo) {
  // The mount root is taken off the cgroup path and the rest is looked up below the mount point:
  // /docker/abc minus itself leaves nothing, so the quota sits right in the mount folder. This
  // must go by whole path components; cutting /app from /app2 as text would leave 2, and the quota
  // in folder 2 would give 1. The \040 is mountinfo's octal form of a space.
  expect_counts_on_eight_cores({
      // A container without its own cgroup namespace: the mount shows the
      // container's cgroup as its root, and parents above it are not visible.
      {"v1 mount rooted at the container's cgroup",
       with({{"proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
             {"proc/self/mountinfo",
              "40 30 0:31 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpuacct,cpu\n"}},
            v1_quota("sys/fs/cgroup/cpu,cpuacct", "200000", "100000")),
       2},
      {"hybrid: empty v2 hierarchy, cpu controller on v1",
       with({{"proc/self/cgroup", "0::/job\n2:cpu:/job\n"},
             {"proc/self/mountinfo",
              "31 23 0:27 / /sys/fs/cgroup/unified rw shared:5 - cgroup2 cgroup2 rw\n"
              "32 23 0:28 / /sys/fs/cgroup/cpu rw shared:6 - cgroup cgroup rw,cpu\n"}},
            v1_quota("sys/fs/cgroup/cpu/job", "300000", "100000")),
       3},
      {"v2 mounted elsewhere, with an escaped space",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", "30 23 0:26 / /my\\040cgroups rw - cgroup2 none rw\n"},
        {"my cgroups/cpu.max", "400000 100000"}},
       4},
      {"v1 hierarchy without the cpu controller is not read",
       with({{"proc/self/cgroup", "5:memory:/app\n"}, {"proc/self/mountinfo", kV1MemoryMount}},
            v1_quota("sys/fs/cgroup/memory/app", "100000", "100000")),
       8},
      {"mount root outside the process's cgroup",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", "30 23 0:26 /other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000"}},
       8},
      {"mount root only a name prefix of the cgroup",
       {{"proc/self/cgroup", "0::/app2\n"},
        {"proc/self/mountinfo", "30 23 0:26 /app /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000"},
        {"sys/fs/cgroup/2/cpu.max", "100000 100000"}},
       8},
  });
}

TEST(Cores, MalformedCgroupFilesSetNoLimit) {
  std::vector<CgroupCase> cases;
  // Each text doubles as the case name, so a failure prints it. Ignoring the extra field in
  // "200000 100000 7" would give 2 instead of 8.
  for (const char* text : {"", "abc", "200000", "200000 100000 7", "-200000 100000", "200000 0", "0 100000",
                           "200000 abc", "99999999999999999999999 100000", "max"}) {
    cases.push_back({text,
                     {{"proc/self/cgroup", "0::/app\n"},
                      {"proc/self/mountinfo", kV2Mount},
                      {"sys/fs/cgroup/app/cpu.max", text}},
                     8});
  }
  // In this loop and the next a one-CPU quota lies at the hierarchy root, so taking a broken mount
  // or membership line as valid would show up as 1 instead of 8.
  for (const char* mountinfo : {"", "garbage\n", "30 23 0:26 / /sys/fs/cgroup - cgroup2\n", "- cgroup2 cgroup2 rw\n",
                                "1 2 3 4 5 6 - \n"}) {
    cases.push_back({mountinfo,
                     {{"proc/self/cgroup", "0::/\n"},
                      {"proc/self/mountinfo", mountinfo},
                      {"sys/fs/cgroup/cpu.max", "100000 100000"}},
                     8});
  }
  for (const char* membership : {"", "0::\n", "0::relative\n", "garbage\n", ":::\n"}) {
    cases.push_back({membership,
                     {{"proc/self/cgroup", membership},
                      {"proc/self/mountinfo", kV2Mount},
                      {"sys/fs/cgroup/cpu.max", "100000 100000"}},
                     8});
  }
  expect_counts_on_eight_cores(cases);
}

TEST(Cores, FollowsTheCallingThreadsAffinity) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  int first = -1;
  // Picks the lowest allowed CPU, as CPU 0 may be outside the mask and pinning to it could then
  // fail.
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &original)) first = cpu;
  }
  ASSERT_GE(first, 0);
  const std::size_t all = physical_core_count();
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&original)));
  std::size_t pinned = 0;
  // Pinning happens in a thread of its own because sched_setaffinity with pid 0 changes the
  // calling thread. The join comes before pinned is read, so the two threads do not race, and
  // pinned stays 0 if the mask cannot be set, which fails the check below.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = physical_core_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(physical_core_count(), all);  // this thread's mask is unchanged
}
