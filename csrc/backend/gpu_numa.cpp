/*
 * Finds the NUMA node of each GPU by chaining three lookups. CUDA_VISIBLE_DEVICES turns a
 * process-visible id into a physical index, one cached nvidia-smi query maps physical indices to
 * PCI bus ids, and the bus id names the sysfs file that holds the device's node. gpu_pci_bus_map
 * must return from its first call before concurrent use, because every later lookup reads the map
 * that call filled. An unknown GPU or an unreadable node file gives -1; a malformed index in the
 * query output raises.
 */
#include "backend/gpu_numa.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "backend/backend_numa.h"
#include "backend/log.h"
#include "backend/platform.h"

namespace {

// The parser in gpu_pci_bus_map relies on this output: one "index, bus id" line per GPU and no
// header row.
constexpr const char* kQuery = "nvidia-smi --query-gpu=index,pci.bus_id --format=csv,noheader";

// The npos check handles a string made only of blanks, which comes back empty.
std::string trim(const std::string& s, const char* blanks) {
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A pipe that cannot be opened yields no output, so the bus map lists no GPUs. Lines longer than
// the buffer arrive as several fgets pieces, and appending rejoins them.
std::string run_query() {
  std::string out;
  FILE* pipe = popen(kQuery, "r");
  if (pipe == nullptr) return out;
  char buf[128];
  while (std::fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

// nvidia-smi prints the domain with eight digits; sysfs uses four.
std::string sysfs_bus_id(std::string bus) {
  // Example: "00000000:3B:00.0" has an all-zero domain, becomes "0000:3B:00.0", then
  // "0000:3b:00.0"; a nonzero domain is only lowercased.
  const size_t colon = bus.find(':');
  if (colon != std::string::npos) {
    const std::string domain = bus.substr(0, colon);
    if (domain.find_first_not_of('0') == std::string::npos) bus = "0000" + bus.substr(colon);
  }
  for (char& c : bus) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return bus;
}

// Only something shaped like a PCI address may become part of a sysfs path.
bool looks_like_pci_address(const std::string& bus) {
  // A slash never passes this check, so the id cannot add directories to the sysfs path.
  if (bus.empty()) return false;
  for (char c : bus) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

int map_cuda_visible_device(int virtual_id) {
  const char* env = std::getenv("CUDA_VISIBLE_DEVICES");
  // An unset or empty variable means no remapping.
  if (env == nullptr || *env == '\0') return virtual_id;
  const std::string value(env);
  std::vector<int> physical;
  size_t pos = 0;
  while (true) {
    // Pieces are trimmed, and empty ones, as in "0,,2", are skipped, so they shift no positions.
    const size_t comma = value.find(',', pos);
    const std::string piece =
        trim(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), " \t");
    if (!piece.empty()) {
      // A piece stoi cannot parse abandons the whole mapping, never keeping a partial one.
      try {
        physical.push_back(std::stoi(piece));
      } catch (const std::logic_error&) {  // invalid_argument or out_of_range
        orvo::log_line(std::cerr, "Warning: Unsupported CUDA_VISIBLE_DEVICES format: ", piece,
                       ", using virtual ID as fallback");
        return virtual_id;
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Example: with "4, 6", virtual 1 maps to 6, while virtual 2 is out of range and returns 2
  // unchanged.
  if (virtual_id >= 0 && virtual_id < static_cast<int>(physical.size())) {
    const int p = physical[static_cast<size_t>(virtual_id)];
    orvo::log_line(std::cout, "CUDA_VISIBLE_DEVICES mapping: virtual GPU ", virtual_id,
                   " -> physical GPU ", p);
    return p;
  }
  return virtual_id;
}

const std::map<int, std::string>& gpu_pci_bus_map() {
  static std::map<int, std::string> bus_map;
  // Set only after a full parse, so an exception from stoi leaves the next call to query again.
  static bool loaded = false;
  if (!loaded) {
    const std::string out = run_query();
    size_t pos = 0;
    while (pos < out.size()) {
      size_t nl = out.find('\n', pos);
      // A last line without a newline still counts because nl is clamped to the end.
      if (nl == std::string::npos) nl = out.size();
      const std::string line = out.substr(pos, nl - pos);
      pos = nl + 1;
      const size_t comma = line.find(',');
      if (line.empty() || comma == std::string::npos) continue;
      const int index = std::stoi(line.substr(0, comma));  // a malformed index raises
      const std::string bus = sysfs_bus_id(trim(line.substr(comma + 1), " \t\n\r"));
      // A repeated index keeps the bus id of its last line.
      bus_map[index] = bus;
      orvo::log_line(std::cout, "Mapping GPU ", index, " -> ", bus);
    }
    loaded = true;
  }
  return bus_map;
}

int gpu_numa_node(int gpu, bool verbose) {
  const auto& bus_map = gpu_pci_bus_map();
  const auto it = bus_map.find(gpu);
  if (it == bus_map.end()) {
    orvo::log_line(std::cerr, "Invalid GPU ID: ", gpu);
    return -1;
  }
  const std::string& bus = it->second;
  if (verbose) orvo::log_line(std::cout, "GPU ", gpu, " PCI ID: ", bus);
  // Example: bus "0000:3b:00.0" reads ".../devices/0000:3b:00.0/numa_node" under the platform's
  // root.
  const std::string path = orvo::platform().sysfs_root() + "/sys/bus/pci/devices/" + bus + "/numa_node";
  int node = -1;
  bool ok = false;
  // The address check runs before opening, so a malformed id is reported as a failed read.
  if (looks_like_pci_address(bus)) {
    std::ifstream f(path);
    ok = f.is_open() && static_cast<bool>(f >> node);
  }
  if (!ok) {
    orvo::log_line(std::cerr, "Failed to read NUMA node for GPU ", gpu, " at ", path);
    return -1;
  }
  return node;
}

std::vector<int> gpu_numa_nodes_per_process(int num_processes) {
  // With no query output the device count is zero, every request is cut to zero and the result is
  // empty.
  const int devices = static_cast<int>(gpu_pci_bus_map().size());
  int count = num_processes;
  if (devices < count) {
    orvo::log_line(std::cout, "Warning: num_processes is greater than device_count, ",
                   "set num_processes to device_count: ", devices);
    count = devices;
  }
  std::vector<int> nodes;
  // Process p drives virtual GPU p, translated to a physical index first; an unknown node enters
  // as -1.
  for (int p = 0; p < count; ++p) nodes.push_back(gpu_numa_node(map_cuda_visible_device(p), true));
  return nodes;
}

int gpu_node_in_process(int gpu_id) {
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  const int node = gpu_numa_node(gpu_id, false);
  // end_node is exclusive: with [2, 4), a GPU on node 3 keeps 3, while node 5 or -1 gives 2.
  return node >= range.start_node && node < range.end_node ? node : range.start_node;
}
