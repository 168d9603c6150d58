#pragma once
// Which NUMA node a GPU sits next to: CUDA_VISIBLE_DEVICES maps the id the
// process sees to the physical GPU, nvidia-smi gives each GPU's PCI bus id,
// and sysfs gives the bus device's node.
#include <map>
#include <string>
#include <vector>

// The physical GPU index of virtual GPU `virtual_id` under
// CUDA_VISIBLE_DEVICES (re-read on every call); the argument itself when no
// mapping applies.
int map_cuda_visible_device(int virtual_id);

// GPU index -> PCI bus id in sysfs form (lower case, domain 0000 for an
// all-zero domain). Filled by one nvidia-smi query on the first call; not
// thread-safe until that call has returned.
const std::map<int, std::string>& gpu_pci_bus_map();

// NUMA node of GPU `gpu` (a physical index), -1 when unknown.
int gpu_numa_node(int gpu, bool verbose);

// The node of the process's interval that buffers for GPU `gpu_id` go to: the
// GPU's own node when the process holds it, else the interval's first node.
int gpu_node_in_process(int gpu_id);

// Entry p: the NUMA node of the GPU that process p drives (virtual GPU p);
// at most as many entries as there are GPUs.
std::vector<int> gpu_numa_nodes_per_process(int num_processes);
