// CPU topology discovery: which CPUs are examined, how logical CPUs group into
// physical cores and packages, and which CPU of each core placement may use.
#include <gtest/gtest.h>

#include "backend_test_util.h"

namespace {

using namespace backend_test;

// cpu:core:node:package:smt for each record, then the node lists.
std::string describe(const Backend_NUMA& b) {
  // The counts end with " |", so every record and every node list after it starts with a space.
  // Record "4:2:0:0:0" reads CPU 4, core 2, node 0, package 0, first thread.
  std::string s = "cpus=" + std::to_string(b.num_cpus_) + " cores=" + std::to_string(b.num_cores_) +
                  " packages=" + std::to_string(b.num_packages_) + " |";
  for (const CpuInfo& c : b.cpu_info_) {
    s += " " + std::to_string(c.cpu_id) + ":" + std::to_string(c.core_id) + ":" + std::to_string(c.node_id) + ":" +
         std::to_string(c.package_id) + ":" + std::to_string(c.smt_index);
  }
  // node_cores_ is indexed by node id, so a node that has no listed CPU still prints " | nodeN:"
  // with nothing after it.
  for (size_t n = 0; n < b.node_cores_.size(); ++n) {
    s += " | node" + std::to_string(n) + ":";
    for (int cpu : b.node_cores_[n]) s += " " + std::to_string(cpu);
  }
  return s;
}

// Builds the pool on `topo` (one worker is enough) and describes its topology;
// the first line of standard output goes first.
ChildResult discover(orvo::FakeTopology topo) {
  // The directory is made in the parent and captured by reference, so it lives for the whole child
  // run while the child writes the fake machine into it.
  TempDir dir;
  return run_in_child([&] {
    fake_machine(dir, topo);
    // This is set inside the child, so the variable reaches neither the parent nor the cases that
    // follow.
    setenv("ORVO_THREADS", "1", 1);
    Backend_NUMA::init(1, 0, 0);
    return describe(*Backend_NUMA::get_instance());
  });
}

// The newline is kept, which is why every expected first line ends in "\n". With no newline, find
// gives npos, npos + 1 wraps to 0, and the result is empty.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n') + 1); }

// CPUs 0..n-1, CPU c on core c of package 0, node 0.
orvo::FakeTopology flat(int n) {
  orvo::FakeTopology t;
  for (int c = 0; c < n; ++c) t.cpus.push_back({c, c, 0, 0});
  return t;
}

struct Case {
  const char* name;
  orvo::FakeTopology topo;
  std::string first_line;
  std::string topology;
};

std::string records(const std::vector<int>& ids) {
  std::string s;
  // Each id gets core equal to its own id. That matches only when the ids are dense from 0,
  // because cores are numbered in discovery order: in the gap case CPU 8 gets core 4.
  for (int c : ids) s += " " + std::to_string(c) + ":" + std::to_string(c) + ":0:0:0";
  return s;
}

TEST(Topology, OnlineCpusCoresAndNodeLists) {
  std::vector<Case> cases;
  {
    orvo::FakeTopology t = flat(8);
    // A trailing newline in the online file is accepted. "0,2,4-7" yields six CPUs, and their
    // cores are renumbered 0..5 in listed order.
    t.online = "0,2,4-7\n";
    cases.push_back({"list with singles and a range", t, "Read online CPUs: 6\n",
                     "cpus=6 cores=6 packages=1 | 0:0:0:0:0 2:1:0:0:0 4:2:0:0:0 5:3:0:0:0 6:4:0:0:0 7:5:0:0:0 | node0: 0 2 4 5 6 7"});
  }
  {
    // Only the listed ids are examined: the offline 4..7 are not, the online 8..11 are.
    orvo::FakeTopology t = flat(12);
    // This list has no trailing newline, unlike the previous case.
    t.online = "0-3,8-11";
    cases.push_back({"gap in the online list", t, "Read online CPUs: 8\n",
                     "cpus=8 cores=8 packages=1 | 0:0:0:0:0 1:1:0:0:0 2:2:0:0:0 3:3:0:0:0 8:4:0:0:0 9:5:0:0:0 "
                     "10:6:0:0:0 11:7:0:0:0 | node0: 0 1 2 3 8 9 10 11"});
  }
  {
    std::string node;
    std::vector<int> ids;
    for (int c = 0; c < 64; ++c) ids.push_back(c);
    for (int c = 0; c < 64; ++c) node += " " + std::to_string(c);
    cases.push_back({"range 0-63", flat(64), "Read online CPUs: 64\n",
                     "cpus=64 cores=64 packages=1 |" + records(ids) + " | node0:" + node});
  }
  {
    // Two-way SMT, siblings 32 apart: 32 cores, only the first threads are listed per node.
    std::string recs, node0, node1;
    // Worked example: CPU 40 gives core 8, node 0 (8 / 16), smt 1 (40 / 32). CPU 20 gives core 20,
    // node 1, smt 0.
    for (int c = 0; c < 64; ++c) {
      const int core = c % 32;
      recs += " " + std::to_string(c) + ":" + std::to_string(core) + ":" + std::to_string(core / 16) + ":0:" +
              std::to_string(c / 32);
    }
    // The comma operator fills both node lists in one loop. Each list holds only the first
    // threads: node0 gets 0..15 and node1 gets 16..31.
    for (int c = 0; c < 16; ++c) node0 += " " + std::to_string(c), node1 += " " + std::to_string(c + 16);
    cases.push_back({"hyperthreads", orvo::FakeTopology::uniform(2, 16, 2), "Read online CPUs: 64\n",
                     "cpus=64 cores=32 packages=1 |" + recs + " | node0:" + node0 + " | node1:" + node1});
  }
  // Each package numbers its cores from 0, yet the expected core ids run 0..3. Cores that share an
  // id on different packages are kept apart.
  cases.push_back({"two packages numbering cores from 0", orvo::FakeTopology::uniform(2, 2, 1, 2),
                   "Read online CPUs: 4\n",
                   "cpus=4 cores=4 packages=2 | 0:0:0:0:0 1:1:0:0:0 2:2:1:1:0 3:3:1:1:0 | node0: 0 1 | node1: 2 3"});
  {
    // CPUs without topology files read core and package -1: together one core.
    orvo::FakeTopology t = flat(4);
    // CPUs 2 and 3 then share core 2 as threads 0 and 1. Package -1 counts as a second package,
    // and only CPU 2 appears in node0's list.
    t.cpus[2].topology_files = t.cpus[3].topology_files = false;
    cases.push_back({"missing topology files", t, "Read online CPUs: 4\n",
                     "cpus=4 cores=3 packages=2 | 0:0:0:0:0 1:1:0:0:0 2:2:0:-1:0 3:2:0:-1:1 | node0: 0 1 2"});
  }
  {
    // CPUs on no node of [0, N) are left out.
    orvo::FakeTopology t = orvo::FakeTopology::uniform(2, 2);
    t.cpus.push_back({4, 4, 0, 2});
    t.cpus.push_back({5, 5, 0, -1});
    // Both extra CPUs still count toward cpus=6, but neither gets a record, a core or a place in a
    // node list.
    cases.push_back({"CPU outside the nodes", t, "Read online CPUs: 6\n",
                     "cpus=6 cores=4 packages=1 | 0:0:0:0:0 1:1:0:0:0 2:2:1:0:0 3:3:1:0:0 | node0: 0 1 | node1: 2 3"});
  }
  {
    orvo::FakeTopology t = flat(3);
    t.online_file = false;
    // Without the online file the count comes from numa_num_configured_cpus, so only CPUs 0 and 1
    // of the three are examined.
    t.configured_cpus = 2;
    cases.push_back({"no online file", t, "Fallback to numa_num_configured_cpus(): 2\n",
                     "cpus=2 cores=2 packages=1 | 0:0:0:0:0 1:1:0:0:0 | node0: 0 1"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a fresh child, so the instance built by one case's init is absent in the
    // next.
    const ChildResult r = discover(c.topo);
    EXPECT_EQ(first_line(r.out), c.first_line);
    EXPECT_EQ(r.result, c.topology);
  }
}

TEST(Topology, FailuresEndTheConstruction) {
  struct Failure {
    const char* name;
    orvo::FakeTopology topo;
    std::string result;
  };
  std::vector<Failure> cases;
  {
    orvo::FakeTopology t = flat(2);
    t.online = "";
    // Reading nothing gives zero cores, and construction throws because that is fewer than the one
    // node. The child reports the message after "exception: ".
    cases.push_back({"empty online file", t, "exception: Total available physical cores: 0 less than NUMA nodes: 1"});
  }
  {
    orvo::FakeTopology t = flat(2);
    t.online = "0-x\n";
    // std::stoi throws on a bound that is not a number, and the expected text is what its
    // exception carries.
    cases.push_back({"bound not a number", t, "exception: stoi"});
  }
  {
    orvo::FakeTopology t = flat(2);
    t.online = "0-99999999999\n";
    // std::stoi throws when the bound overflows int.
    cases.push_back({"bound beyond int", t, "exception: stoi"});
  }
  {
    orvo::FakeTopology t = flat(2);
    t.online_file = false;
    t.configured_cpus = -3;
    // A count of -3 becomes a huge size when passed to reserve, and reserve throws
    // std::length_error.
    cases.push_back({"negative configured count", t, "exception: vector::reserve"});
  }
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discover(c.topo).result, c.result);
  }
}

TEST(Topology, ReadSysfsInt) {
  TempDir dir;
  write_text(dir.path() / "spaced", "  42\n");
  write_text(dir.path() / "negative", "-1\n");
  write_text(dir.path() / "text", "abc\n");
  write_text(dir.path() / "empty", "");
  const std::string d = dir.path().string() + "/ignored-tail";  // only the first d_len characters count
  // Only this length of d is the directory, so the file name must be joined after it and the tail
  // past it ignored.
  const size_t d_len = dir.path().string().size();
  const std::vector<std::pair<const char*, int>> cases = {
      {"spaced", 42}, {"negative", -1}, {"text", -1}, {"empty", -1}, {"missing", -1}};
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(read_sysfs_int(d.data(), d_len, file), expected) << file;
  }
}

}  // namespace
