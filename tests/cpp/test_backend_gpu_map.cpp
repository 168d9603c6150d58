// GPU-to-NUMA mapping: CUDA_VISIBLE_DEVICES, the nvidia-smi query, the sysfs
// node of a bus device, and the GPU nodes of all cooperating processes.
#include <gtest/gtest.h>

#include "backend/gpu_numa.h"
#include "backend_test_util.h"

namespace {

using namespace backend_test;

// Each case sets CUDA_VISIBLE_DEVICES (or leaves it alone when value is null), asks for one
// virtual id, and expects the physical id returned plus the exact standard output and error text.
struct VisibleCase {
  const char* value;  // null: unset
  int virtual_id;
  int physical;
  std::string out, err;
};

// The cases pin the parser down: unset or empty returns the virtual id silently. Blanks and tabs
// around a piece are ignored, and empty pieces from ",,", a trailing or a leading comma are
// dropped, so "4,,5" maps virtual 1 to 5. An index past the list or negative comes back unchanged
// without a message. A numeric prefix is taken ("1x" gives 1, "+7" gives 7). A piece that is not a
// number or overflows int triggers the fallback warning even when the virtual id asked for points
// at another, valid piece.
TEST(GpuMap, CudaVisibleDevices) {
  // Expected standard output of a successful mapping.
  auto mapped = [](int v, int p) {
    return "CUDA_VISIBLE_DEVICES mapping: virtual GPU " + std::to_string(v) + " -> physical GPU " +
           std::to_string(p) + "\n";
  };
  // Expected standard error when a piece of the list is rejected; the virtual id is then returned.
  auto unsupported = [](const std::string& piece) {
    return "Warning: Unsupported CUDA_VISIBLE_DEVICES format: " + piece + ", using virtual ID as fallback\n";
  };
  const std::vector<VisibleCase> cases = {
      {nullptr, 3, 3, "", ""},
      {"", 1, 1, "", ""},
      {"2, 3", 0, 2, mapped(0, 2), ""},
      {"2, 3", 1, 3, mapped(1, 3), ""},
      {" \t2\t,  3 ", 1, 3, mapped(1, 3), ""},
      {"4,,5", 1, 5, mapped(1, 5), ""},
      {"4,5,", 1, 5, mapped(1, 5), ""},
      {",4", 0, 4, mapped(0, 4), ""},
      {"1,2", 2, 2, "", ""},
      {"1,2", -1, -1, "", ""},
      {"1x,3", 0, 1, mapped(0, 1), ""},
      {"+7", 0, 7, mapped(0, 7), ""},
      {"0,GPU-8f3a", 0, 0, "", unsupported("GPU-8f3a")},
      {"0, 99999999999 ", 0, 0, "", unsupported("99999999999")},
  };
  for (const VisibleCase& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " virtual " + std::to_string(c.virtual_id));
    // A child per case keeps setenv and whatever the mapping remembers from reaching later cases
    // or the test process.
    const ChildResult r = run_in_child([&] {
      if (c.value) setenv("CUDA_VISIBLE_DEVICES", c.value, 1);
      return std::to_string(map_cuda_visible_device(c.virtual_id));
    });
    EXPECT_EQ(r.result, std::to_string(c.physical));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Flattens the map to "gpu=bus;" pairs; std::map iterates in ascending GPU order, so the text does
// not depend on the order of the output lines.
std::string describe(const std::map<int, std::string>& m) {
  std::string s;
  for (const auto& [gpu, bus] : m) s += std::to_string(gpu) + "=" + bus + ";";
  return s;
}

// One run of the fake tool's output must trim blanks, tabs and a trailing carriage return, skip
// blank and comma-less lines, lowercase the bus id, and shorten the all-zero eight-digit domain
// "00000000" to "0000" while "00000001" stays. A repeated index replaces the earlier entry (GPU 0
// ends at 5e). Every accepted line is still printed as it is read.
TEST(GpuMap, QueryIsParsedOnce) {
  TempDir dir;
  // A 150-character bus id cannot arrive in one 127-character read, so the expected value checks
  // that the pieces are joined into one entry.
  const std::string long_bus(150, 'B');  // longer than one 127-character read
  write_fake_nvidia_smi(dir.path(), "0,  00000000:3B:00.0 \t\n\nno comma here\n 1 ,0000:AF:00.0\r\n"
                                    "2, 00000001:3b:00.0\n3," + long_bus + "\n0, 00000000:5E:00.0");
  const ChildResult r = run_in_child([&] {
    put_first_on_path(dir.path());
    const std::string first = describe(gpu_pci_bus_map());
    // Flushing before taking the stream position makes the later difference count only what the
    // second call prints.
    std::cout.flush();
    const long printed = std::ftell(stdout);
    const std::string second = describe(gpu_pci_bus_map());
    std::cout.flush();
    return first + " | again: " + (second == first ? "same" : second) + ", printed " +
           std::to_string(std::ftell(stdout) - printed);
  });
  const std::string lower_bus(150, 'b');
  // The second call must return the same map and print 0 bytes.
  EXPECT_EQ(r.result, "0=0000:5e:00.0;1=0000:af:00.0;2=00000001:3b:00.0;3=" + lower_bus + "; | again: same, printed 0");
  EXPECT_EQ(r.out, "Mapping GPU 0 -> 0000:3b:00.0\nMapping GPU 1 -> 0000:af:00.0\nMapping GPU 2 -> 00000001:3b:00.0\n"
                   "Mapping GPU 3 -> " + lower_bus + "\nMapping GPU 0 -> 0000:5e:00.0\n");
  // The fake tool appends its arguments to the calls file on each run, so one line means the query
  // ran once across both calls.
  EXPECT_EQ(read_text(dir.path() / "bin" / "calls"), "--query-gpu=index,pci.bus_id --format=csv,noheader\n");
}

// A non-numeric index throws std::invalid_argument. The two lines in the calls file show that the
// failed parse is not kept, so the next call queries again.
TEST(GpuMap, MalformedIndexRaisesAndLeavesTheQueryToBeRepeated) {
  TempDir dir;
  write_fake_nvidia_smi(dir.path(), "0, 0000:01:00.0\nx, 0000:02:00.0\n");
  const ChildResult r = run_in_child([&] {
    put_first_on_path(dir.path());
    std::string s;
    for (int i = 0; i < 2; ++i) {
      try {
        gpu_pci_bus_map();
        s += "loaded;";
      } catch (const std::invalid_argument&) {
        s += "invalid_argument;";
      }
    }
    return s;
  });
  EXPECT_EQ(r.result, "invalid_argument;invalid_argument;");
  EXPECT_EQ(read_text(dir.path() / "bin" / "calls"),
            "--query-gpu=index,pci.bus_id --format=csv,noheader\n--query-gpu=index,pci.bus_id --format=csv,noheader\n");
}

// One GPU asked for, whether verbose output is on, the node expected, and the extra standard
// output and error expected.
struct NodeCase {
  int gpu;
  bool verbose;
  int node;
  std::string out, err;
};

// GPU 0's file holds "1", so it yields node 1, and verbose mode adds its PCI line. A missing file
// (GPU 1), a non-numeric one (GPU 3), or a bus id that is rejected (GPUs 4 and 5) yields -1 with a
// read failure naming the path. A file holding "-1" (GPU 2) yields -1 silently. An index absent
// from the query (7) reports an invalid id and prints no PCI line, even when verbose.
TEST(GpuMap, NumaNodeOfOneGpu) {
  TempDir dir;
  // GPU 4's bus id would leave the devices folder and GPU 5's is not hex:
  // neither is read, although a numa_node file exists where they point.
  write_fake_nvidia_smi(dir.path(), "0, 00000000:3B:00.0\n1, 00000000:AF:00.0\n2, 00000000:5E:00.0\n"
                                    "3, 00000000:86:00.0\n4, ../x\n5, 0000:zz:00.0\n");
  // The fake platform serves these texts as the numa_node files of the given bus ids under root.
  orvo::FakeTopology topo = orvo::FakeTopology::uniform(1, 1);
  topo.pci_numa_node = {{"0000:3b:00.0", "1\n"}, {"0000:5e:00.0", "-1\n"}, {"0000:86:00.0", "junk\n"},
                        {"0000:zz:00.0", "0\n"}};
  const fs::path root = dir.path() / "sysfs";
  // This is where "devices/../x" would resolve, so GPU 4 failing shows that the path is rejected
  // rather than followed.
  write_text(root / "sys/bus/pci/x/numa_node", "0\n");
  // The failure text carries the full sysfs path under the fake root.
  auto failed = [&](int gpu, const std::string& bus) {
    return "Failed to read NUMA node for GPU " + std::to_string(gpu) + " at " + root.string() + "/sys/bus/pci/devices/" +
           bus + "/numa_node\n";
  };
  const std::string mapping =
      "Mapping GPU 0 -> 0000:3b:00.0\nMapping GPU 1 -> 0000:af:00.0\nMapping GPU 2 -> 0000:5e:00.0\n"
      "Mapping GPU 3 -> 0000:86:00.0\nMapping GPU 4 -> ../x\nMapping GPU 5 -> 0000:zz:00.0\n";
  const std::vector<NodeCase> cases = {
      {0, false, 1, "", ""},
      {0, true, 1, "GPU 0 PCI ID: 0000:3b:00.0\n", ""},
      {1, false, -1, "", failed(1, "0000:af:00.0")},
      {2, false, -1, "", ""},
      {3, false, -1, "", failed(3, "0000:86:00.0")},
      {4, true, -1, "GPU 4 PCI ID: ../x\n", failed(4, "../x")},
      {5, false, -1, "", failed(5, "0000:zz:00.0")},
      {7, true, -1, "", "Invalid GPU ID: 7\n"},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE("GPU " + std::to_string(c.gpu));
    const ChildResult r = run_in_child([&] {
      put_first_on_path(dir.path());
      orvo::install_fake_platform(topo, root.string());
      return std::to_string(gpu_numa_node(c.gpu, c.verbose));
    });
    EXPECT_EQ(r.result, std::to_string(c.node));
    // The mapping lines appear in every child because each child runs the query afresh.
    EXPECT_EQ(r.out, mapping + c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// With the GPUs on nodes 1 and 0, two processes get "1,0,". Three processes exceed the two
// devices, so the count is cut to 2 with a warning. With CUDA_VISIBLE_DEVICES "1,0", process i
// uses physical GPU list[i], which reverses the nodes and prints GPU 1's PCI line first.
TEST(GpuMap, NodesPerProcess) {
  struct Case {
    const char* visible;
    int procs;
    std::string result, out;
  };
  const std::string mapping = "Mapping GPU 0 -> 0000:00:00.0\nMapping GPU 1 -> 0000:01:00.0\n";
  const std::string pci0 = "GPU 0 PCI ID: 0000:00:00.0\n", pci1 = "GPU 1 PCI ID: 0000:01:00.0\n";
  const std::vector<Case> cases = {
      {nullptr, 2, "1,0,", mapping + pci0 + pci1},
      {nullptr, 3, "1,0,",
       mapping + "Warning: num_processes is greater than device_count, set num_processes to device_count: 2\n" + pci0 + pci1},
      {"1,0", 2, "0,1,",
       mapping + "CUDA_VISIBLE_DEVICES mapping: virtual GPU 0 -> physical GPU 1\n" + pci1 +
           "CUDA_VISIBLE_DEVICES mapping: virtual GPU 1 -> physical GPU 0\n" + pci0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.procs) + " processes");
    TempDir dir;
    const ChildResult r = run_in_child([&] {
      // Installs the topology and gives GPU 0 node "1" and GPU 1 node "0".
      fake_machine(dir, orvo::FakeTopology::uniform(2, 1), {"1", "0"});
      if (c.visible) setenv("CUDA_VISIBLE_DEVICES", c.visible, 1);
      std::string s;
      for (int node : gpu_numa_nodes_per_process(c.procs)) s += std::to_string(node) + ",";
      return s;
    });
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Without usable nvidia-smi output every GPU is unknown, once per process.
TEST(GpuMap, NoGpus) {
  // Runs once with a tool that prints nothing and once with no tool at all.
  for (const bool tool_present : {true, false}) {
    SCOPED_TRACE(tool_present ? "empty output" : "no nvidia-smi on PATH");
    TempDir dir;
    if (tool_present) write_fake_nvidia_smi(dir.path(), "");
    const ChildResult r = run_in_child([&] {
      // PATH is replaced, not extended, so no other nvidia-smi can be found.
      setenv("PATH", (dir.path() / "bin").c_str(), 1);
      const int node = gpu_numa_node(0, true);
      const size_t listed = gpu_numa_nodes_per_process(2).size();
      return std::to_string(node) + " " + std::to_string(listed) + " " + std::to_string(gpu_pci_bus_map().size());
    });
    EXPECT_EQ(r.result, "-1 0 0");
    // With no devices the process count is cut to 0, so the per-process list is empty.
    EXPECT_EQ(r.out, "Warning: num_processes is greater than device_count, set num_processes to device_count: 0\n");
    // The invalid id text is only checked when the tool exists.
    if (tool_present) {
      EXPECT_EQ(r.err, "Invalid GPU ID: 0\n");
    }
  }
}

}  // namespace
